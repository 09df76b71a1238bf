/*
 * Exercises the password stores through their get, set and delete calls. The in-memory one keeps a
 * value per service and account, the failing one throws KeyStoreError from each call, and the
 * Secret Service one refuses to open without a session bus.
 */
#include "platform/key_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessaron::platform {
namespace {

TEST(MemoryPasswordStore, ItemsAreKeptByServiceAndAccount) {
  MemoryPasswordStore store;
  EXPECT_EQ(store.get_password("svc", "a"), std::nullopt);
  store.set_password("svc", "a", "one");
  store.set_password("svc", "b", "two");
  store.set_password("other", "a", "three");
  store.set_password("svc", "a", "one-replaced");
  EXPECT_EQ(store.get_password("svc", "a"), "one-replaced");
  EXPECT_EQ(store.get_password("svc", "b"), "two");
  EXPECT_EQ(store.get_password("other", "a"), "three");
  store.delete_password("svc", "a");
  // Deleting an item that was never stored must pass without an exception and leave its neighbours
  // alone.
  store.delete_password("svc", "missing");
  EXPECT_EQ(store.get_password("svc", "a"), std::nullopt);
  EXPECT_EQ(store.get_password("svc", "b"), "two");
}

TEST(FailingPasswordStore, EveryOperationThrows) {
  FailingPasswordStore store;
  EXPECT_THROW(store.get_password("svc", "a"), KeyStoreError);
  EXPECT_THROW(store.set_password("svc", "a", "x"), KeyStoreError);
  EXPECT_THROW(store.delete_password("svc", "a"), KeyStoreError);
}

TEST(SecretServiceStore, NoSessionBusMeansNoStore) {
  // A bus address that cannot answer: the store must refuse to open rather
  // than fall back to anything else.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaron-test-bus", 1);
  // Catching by hand allows the message to be compared as well as the type.
  try {
    open_secret_service_store();
    ADD_FAILURE() << "a store opened without a keyring";
  } catch (const KeyStoreError& e) {
    EXPECT_STREQ(e.what(), "secret service is not reachable");
  }
}

}  // namespace
}  // namespace tessaron::platform
