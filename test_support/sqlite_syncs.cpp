#include "test_support/sqlite_syncs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tessaron::testing {

// The layer's file: SQLite's own file object follows it in the same
// allocation, and every call but the counted ones passes straight on.
struct CountedFile {
  sqlite3_file base;
  SqliteSyncs::State* state;
  bool journal;
  bool database;
  // SQLite keeps a database's and a journal's name alive until it closes
  // the file.
  const char* name;
  sqlite3_file* real;
};

struct SqliteSyncs::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  std::atomic<std::int64_t> journal_syncs{0};
  std::atomic<std::int64_t> database_syncs{0};
  // By journal name: connections share a journal, and a sync through any
  // of them makes every write of it durable.
  mutable std::mutex mu;
  std::map<std::string, bool> unsynced;
};

namespace {

constexpr std::size_t kHeadSize = (sizeof(CountedFile) + 7) & ~std::size_t{7};

CountedFile& counted(sqlite3_file* file) { return *reinterpret_cast<CountedFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return counted(file).real; }
const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real_of(file)->pMethods; }

int file_close(sqlite3_file* file) { return real_methods(file).xClose(real_of(file)); }
int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return real_methods(file).xRead(real_of(file), out, amount, offset);
}
int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto& f = counted(file);
  const int rc = real_methods(file).xWrite(f.real, data, amount, offset);
  if (rc == SQLITE_OK && f.journal) {
    std::lock_guard lock(f.state->mu);
    f.state->unsynced[f.name] = true;
  }
  return rc;
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real_methods(file).xTruncate(real_of(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
  auto& f = counted(file);
  const int rc = real_methods(file).xSync(f.real, flags);
  if (rc != SQLITE_OK) return rc;
  if (f.journal) {
    f.state->journal_syncs.fetch_add(1);
    std::lock_guard lock(f.state->mu);
    f.state->unsynced[f.name] = false;
  } else if (f.database) {
    f.state->database_syncs.fetch_add(1);
  }
  return rc;
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_methods(file).xFileSize(real_of(file), size);
}
int file_lock(sqlite3_file* file, int level) {
  return real_methods(file).xLock(real_of(file), level);
}
int file_unlock(sqlite3_file* file, int level) {
  return real_methods(file).xUnlock(real_of(file), level);
}
int file_check_reserved(sqlite3_file* file, int* out) {
  return real_methods(file).xCheckReservedLock(real_of(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  return real_methods(file).xFileControl(real_of(file), op, arg);
}
int file_sector_size(sqlite3_file* file) { return real_methods(file).xSectorSize(real_of(file)); }
int file_device(sqlite3_file* file) {
  return real_methods(file).xDeviceCharacteristics(real_of(file));
}
int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_methods(file).xShmMap(real_of(file), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_methods(file).xShmLock(real_of(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) { real_methods(file).xShmBarrier(real_of(file)); }
int file_shm_unmap(sqlite3_file* file, int remove) {
  return real_methods(file).xShmUnmap(real_of(file), remove);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real_methods(file).xFetch(real_of(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real_methods(file).xUnfetch(real_of(file), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

SqliteSyncs::State& state_of(sqlite3_vfs* vfs) {
  return *static_cast<SqliteSyncs::State*>(vfs->pAppData);
}
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return state_of(vfs).real; }

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) {
  auto& f = counted(file);
  f.state = &state_of(vfs);
  f.journal = (flags & SQLITE_OPEN_WAL) != 0;
  f.database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f.name = name != nullptr ? name : "";
  f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeadSize);
  f.real->pMethods = nullptr;
  const int rc = real_vfs(vfs)->xOpen(real_vfs(vfs), name, f.real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
    f.base.pMethods = nullptr;
    return rc;
  }
  if (f.real->pMethods->iVersion < 3) {
    f.real->pMethods->xClose(f.real);
    f.base.pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  f.base.pMethods = &kMethods;
  return rc;
}
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, size, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name);
}
void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  real_vfs(vfs)->xDlError(real_vfs(vfs), size, out);
}
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) {
  real_vfs(vfs)->xDlClose(real_vfs(vfs), handle);
}
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return real_vfs(vfs)->xRandomness(real_vfs(vfs), size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int micros) { return real_vfs(vfs)->xSleep(real_vfs(vfs), micros); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) {
  return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out);
}
int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return real_vfs(vfs)->xGetLastError(real_vfs(vfs), size, out);
}
int vfs_current_time_64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}

}  // namespace

SqliteSyncs::SqliteSyncs() : state_(std::make_unique<State>()) {
  state_->real = sqlite3_vfs_find(nullptr);
  if (state_->real == nullptr || state_->real->iVersion < 2) {
    throw std::runtime_error("no default SQLite file system layer to count syncs of");
  }
  sqlite3_vfs& vfs = state_->vfs;
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(kHeadSize) + state_->real->szOsFile;
  vfs.mxPathname = state_->real->mxPathname;
  vfs.zName = "tessaron-counted-syncs";
  vfs.pAppData = state_.get();
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_last_error;
  vfs.xCurrentTimeInt64 = vfs_current_time_64;
  if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) {
    throw std::runtime_error("cannot register the counting SQLite file system layer");
  }
}

SqliteSyncs::~SqliteSyncs() {
  sqlite3_vfs_unregister(&state_->vfs);
  // The layer it wrapped becomes the default again.
  sqlite3_vfs_register(state_->real, 1);
}

std::int64_t SqliteSyncs::journal_syncs() const { return state_->journal_syncs.load(); }

std::int64_t SqliteSyncs::database_syncs() const { return state_->database_syncs.load(); }

bool SqliteSyncs::journal_unsynced() const {
  std::lock_guard lock(state_->mu);
  for (const auto& [name, unsynced] : state_->unsynced) {
    if (unsynced) return true;
  }
  return false;
}

}  // namespace tessaron::testing
