-- The relay database. Every start runs this whole script; it only creates
-- what is missing and never alters or drops anything. Columns that older
-- files lack are added by the start-up steps after it, and so are
-- portal_accounts.phone and the indexes on columns that older files lack.
--
-- Text keys are NOT NULL: SQLite would otherwise let a TEXT PRIMARY KEY
-- hold NULL. Integer keys that ascend and are never reused use
-- AUTOINCREMENT. Append-only tables refuse UPDATE and DELETE by trigger;
-- connections run with recursive_triggers on, so INSERT OR REPLACE cannot
-- delete a row past the DELETE trigger.

-- Accounts

CREATE TABLE IF NOT EXISTS tenants (
  tenant_id TEXT NOT NULL PRIMARY KEY,
  vendor_token_hash TEXT NOT NULL,
  upstream_model TEXT NOT NULL,
  max_tokens_per_request INTEGER NOT NULL DEFAULT 8000,
  daily_token_budget INTEGER NOT NULL DEFAULT 200000,
  plan_code TEXT NOT NULL DEFAULT 'user_free',
  entitlement_overrides_json TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  disabled_reason TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS device_keys (
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id),
  key_id TEXT NOT NULL,
  user_public_key TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, key_id)
);

CREATE TABLE IF NOT EXISTS tenant_access_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  device_id_hash TEXT NOT NULL,
  purpose TEXT NOT NULL DEFAULT 'client_device',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_used_at INTEGER,
  revoked_at INTEGER,
  UNIQUE (tenant_id, device_id_hash, purpose)
);
CREATE INDEX IF NOT EXISTS idx_tenant_access_tokens_active
  ON tenant_access_tokens (tenant_id, purpose, revoked_at, updated_at DESC);

-- Replay and limits

-- The first key part is a scope (an account id or a fixed scope text), so
-- it references nothing.
CREATE TABLE IF NOT EXISTS used_nonces (
  tenant_id TEXT NOT NULL,
  nonce TEXT NOT NULL,
  request_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (tenant_id, nonce)
);

CREATE TABLE IF NOT EXISTS channel_signature_nonces (
  channel_id TEXT NOT NULL REFERENCES channels (channel_id) ON DELETE CASCADE,
  nonce TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (channel_id, nonce)
);
CREATE INDEX IF NOT EXISTS idx_channel_signature_nonces_created
  ON channel_signature_nonces (created_at);

CREATE TABLE IF NOT EXISTS registration_attempts (
  source_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_registration_attempts_source_created
  ON registration_attempts (source_hash, created_at);

CREATE TABLE IF NOT EXISTS rate_limit_events (
  bucket TEXT NOT NULL,
  subject_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rate_limit_events_bucket_subject_created
  ON rate_limit_events (bucket, subject_hash, created_at);

-- Credentials, channels and routes

CREATE TABLE IF NOT EXISTS upstream_credentials (
  tenant_id TEXT NOT NULL PRIMARY KEY REFERENCES tenants (tenant_id),
  upstream_base_url TEXT NOT NULL,
  upstream_base_url_hash TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT 'compatible',
  upstream_model TEXT NOT NULL DEFAULT '',
  api_key_ciphertext TEXT NOT NULL,
  api_key_nonce TEXT NOT NULL,
  api_key_hash TEXT NOT NULL,
  key_custody_mode TEXT NOT NULL DEFAULT 'platform_managed',
  credential_scope TEXT NOT NULL DEFAULT 'all_models',
  status TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS user_distribution_configs (
  tenant_id TEXT NOT NULL PRIMARY KEY REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  distributor_base_url TEXT NOT NULL,
  distributor_base_url_hash TEXT NOT NULL,
  api_key_ciphertext TEXT NOT NULL,
  api_key_nonce TEXT NOT NULL,
  api_key_hash TEXT NOT NULL,
  model TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS channels (
  channel_id TEXT NOT NULL PRIMARY KEY,
  channel_key_hash TEXT NOT NULL,
  channel_key_ciphertext TEXT,
  channel_key_nonce TEXT,
  display_name TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  plan_code TEXT NOT NULL DEFAULT 'channel_pilot',
  entitlement_overrides_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_used_at INTEGER,
  request_count INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS channel_upstream_credentials (
  channel_id TEXT NOT NULL PRIMARY KEY REFERENCES channels (channel_id) ON DELETE CASCADE,
  upstream_base_url TEXT NOT NULL,
  upstream_base_url_hash TEXT NOT NULL,
  api_key_ciphertext TEXT NOT NULL,
  api_key_nonce TEXT NOT NULL,
  api_key_hash TEXT NOT NULL,
  key_custody_mode TEXT NOT NULL DEFAULT 'platform_managed',
  status TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS channel_model_routes (
  route_id TEXT NOT NULL PRIMARY KEY,
  channel_id TEXT NOT NULL REFERENCES channels (channel_id) ON DELETE CASCADE,
  secure_model TEXT NOT NULL,
  upstream_model TEXT NOT NULL,
  provider TEXT NOT NULL,
  upstream_base_url TEXT NOT NULL,
  upstream_base_url_hash TEXT,
  api_key_ciphertext TEXT,
  api_key_nonce TEXT,
  api_key_hash TEXT,
  key_custody_mode TEXT NOT NULL DEFAULT 'platform_managed',
  status TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (channel_id, secure_model)
);
CREATE INDEX IF NOT EXISTS idx_channel_model_routes_channel_status
  ON channel_model_routes (channel_id, status, updated_at DESC);

CREATE TABLE IF NOT EXISTS channel_account_bindings (
  channel_id TEXT NOT NULL REFERENCES channels (channel_id) ON DELETE CASCADE,
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (channel_id, tenant_id)
);
CREATE INDEX IF NOT EXISTS idx_channel_account_bindings_tenant
  ON channel_account_bindings (tenant_id, channel_id);

-- Audit

-- Keeps its implicit rowid: usage billing refers to rows by it.
CREATE TABLE IF NOT EXISTS audit_events (
  request_id TEXT NOT NULL PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  event_hash TEXT NOT NULL UNIQUE,
  event_json TEXT NOT NULL,
  channel_id_hash TEXT,
  model_alias TEXT,
  merkle_batch_id INTEGER,
  merkle_proof_json TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS merkle_batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  root_hash TEXT NOT NULL,
  event_count INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS operator_audit_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  actor_hash TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id_hash TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  event_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_operator_audit_events_created
  ON operator_audit_events (created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_operator_audit_events_target
  ON operator_audit_events (target_type, target_id_hash, created_at DESC);

CREATE TABLE IF NOT EXISTS report_signing_keys (
  key_id TEXT NOT NULL PRIMARY KEY,
  public_key TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL CHECK (status IN ('active', 'retired', 'revoked')),
  first_seen_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  retired_at INTEGER,
  revoked_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_report_signing_keys_active
  ON report_signing_keys (status) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_report_signing_keys_seen
  ON report_signing_keys (last_seen_at DESC, key_id);

CREATE TABLE IF NOT EXISTS team_audit_archives (
  archive_id TEXT NOT NULL PRIMARY KEY,
  team_id_hash TEXT NOT NULL,
  scope_type TEXT NOT NULL CHECK (scope_type IN ('team', 'project')),
  project_id TEXT,
  report_sha256 TEXT NOT NULL,
  object_sha256 TEXT NOT NULL,
  signature_key_id TEXT NOT NULL,
  report_size_bytes INTEGER NOT NULL,
  relative_path TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  retained_until INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_team_audit_archives_team_created
  ON team_audit_archives (team_id_hash, created_at DESC, archive_id DESC);
CREATE TRIGGER IF NOT EXISTS team_audit_archives_reject_update
  BEFORE UPDATE ON team_audit_archives
  BEGIN SELECT RAISE(ABORT, 'team audit archives are append-only'); END;
CREATE TRIGGER IF NOT EXISTS team_audit_archives_reject_delete
  BEFORE DELETE ON team_audit_archives
  BEGIN SELECT RAISE(ABORT, 'team audit archives are append-only'); END;

-- Billing

CREATE TABLE IF NOT EXISTS billing_price_versions (
  price_version_id TEXT NOT NULL PRIMARY KEY,
  model_alias TEXT NOT NULL,
  currency TEXT NOT NULL,
  input_price_micros_per_million INTEGER NOT NULL,
  output_price_micros_per_million INTEGER NOT NULL,
  source TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  effective_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billing_prices_active
  ON billing_price_versions (model_alias, status, effective_at DESC);
CREATE TRIGGER IF NOT EXISTS billing_price_versions_reject_update
  BEFORE UPDATE ON billing_price_versions
  BEGIN SELECT RAISE(ABORT, 'billing price versions are immutable'); END;
CREATE TRIGGER IF NOT EXISTS billing_price_versions_reject_delete
  BEFORE DELETE ON billing_price_versions
  BEGIN SELECT RAISE(ABORT, 'billing price versions are immutable'); END;

CREATE TABLE IF NOT EXISTS billing_price_assignments (
  model_alias TEXT NOT NULL PRIMARY KEY,
  active_price_version_id TEXT NOT NULL REFERENCES billing_price_versions (price_version_id),
  activated_at INTEGER NOT NULL,
  activation_audit_rowid INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billing_price_assignments_version
  ON billing_price_assignments (active_price_version_id);

CREATE TABLE IF NOT EXISTS credit_accounts (
  tenant_id TEXT NOT NULL PRIMARY KEY REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  currency TEXT NOT NULL,
  available_micros INTEGER NOT NULL DEFAULT 0,
  frozen_micros INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS credit_preauthorizations (
  request_id TEXT NOT NULL PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  model_alias TEXT NOT NULL,
  price_version_id TEXT NOT NULL REFERENCES billing_price_versions (price_version_id),
  reserved_micros INTEGER NOT NULL,
  actual_micros INTEGER,
  currency TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  release_reason TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_credit_preauthorizations_active
  ON credit_preauthorizations (tenant_id, status, created_at);

CREATE TABLE IF NOT EXISTS credit_ledger (
  entry_id TEXT NOT NULL PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  idempotency_key TEXT NOT NULL UNIQUE,
  entry_type TEXT NOT NULL,
  delta_available_micros INTEGER NOT NULL,
  delta_frozen_micros INTEGER NOT NULL DEFAULT 0,
  balance_after_micros INTEGER NOT NULL,
  frozen_after_micros INTEGER NOT NULL,
  currency TEXT NOT NULL,
  request_id TEXT,
  price_version_id TEXT REFERENCES billing_price_versions (price_version_id),
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  description TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_credit_ledger_tenant_created
  ON credit_ledger (tenant_id, created_at DESC, entry_id DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_credit_ledger_request_debit
  ON credit_ledger (tenant_id, request_id, entry_type)
  WHERE request_id IS NOT NULL AND entry_type = 'usage_debit';
CREATE TRIGGER IF NOT EXISTS credit_ledger_reject_update
  BEFORE UPDATE ON credit_ledger
  BEGIN SELECT RAISE(ABORT, 'credit ledger is append-only'); END;
CREATE TRIGGER IF NOT EXISTS credit_ledger_reject_delete
  BEFORE DELETE ON credit_ledger
  BEGIN SELECT RAISE(ABORT, 'credit ledger is append-only'); END;

CREATE TABLE IF NOT EXISTS billing_orders (
  order_id TEXT NOT NULL PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  idempotency_key TEXT NOT NULL UNIQUE,
  order_type TEXT NOT NULL DEFAULT 'credit_topup',
  amount_micros INTEGER NOT NULL,
  currency TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  provider TEXT NOT NULL,
  provider_order_id TEXT,
  provider_reference_hash TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  paid_at INTEGER,
  refunded_at INTEGER,
  plan_code TEXT,
  billing_period TEXT,
  seat_count INTEGER,
  subscription_expires_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_billing_orders_tenant_created
  ON billing_orders (tenant_id, created_at DESC, order_id DESC);

CREATE TABLE IF NOT EXISTS billing_order_events (
  event_id TEXT NOT NULL PRIMARY KEY,
  order_id TEXT NOT NULL REFERENCES billing_orders (order_id),
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  from_status TEXT,
  to_status TEXT NOT NULL,
  provider TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_billing_order_events_order_created
  ON billing_order_events (order_id, created_at, event_id);
CREATE TRIGGER IF NOT EXISTS billing_order_events_reject_update
  BEFORE UPDATE ON billing_order_events
  BEGIN SELECT RAISE(ABORT, 'billing order events are append-only'); END;
CREATE TRIGGER IF NOT EXISTS billing_order_events_reject_delete
  BEFORE DELETE ON billing_order_events
  BEGIN SELECT RAISE(ABORT, 'billing order events are append-only'); END;

CREATE TABLE IF NOT EXISTS payment_adapter_events (
  provider TEXT NOT NULL,
  provider_event_id_hash TEXT NOT NULL,
  event_type TEXT NOT NULL,
  order_id TEXT NOT NULL REFERENCES billing_orders (order_id),
  amount_micros INTEGER NOT NULL,
  currency TEXT NOT NULL,
  provider_reference_hash TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  resulting_order_status TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (provider, provider_event_id_hash)
);
CREATE INDEX IF NOT EXISTS idx_payment_adapter_events_order
  ON payment_adapter_events (order_id, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_payment_adapter_events_reference
  ON payment_adapter_events (provider, provider_reference_hash);
CREATE TRIGGER IF NOT EXISTS payment_adapter_events_reject_update
  BEFORE UPDATE ON payment_adapter_events
  BEGIN SELECT RAISE(ABORT, 'payment adapter events are append-only'); END;
CREATE TRIGGER IF NOT EXISTS payment_adapter_events_reject_delete
  BEFORE DELETE ON payment_adapter_events
  BEGIN SELECT RAISE(ABORT, 'payment adapter events are append-only'); END;

-- Model detection

CREATE TABLE IF NOT EXISTS model_detection_results (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  catalog_model_code TEXT NOT NULL,
  requested_model TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('passed', 'failed')),
  result_json TEXT NOT NULL,
  target_base_url_hash TEXT NOT NULL,
  api_key_hash TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_model_detection_results_latest
  ON model_detection_results (catalog_model_code, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS model_detection_schedules (
  catalog_model_code TEXT NOT NULL PRIMARY KEY,
  target_base_url TEXT NOT NULL,
  target_base_url_hash TEXT NOT NULL,
  requested_model TEXT NOT NULL,
  api_key_ciphertext TEXT NOT NULL,
  api_key_nonce TEXT NOT NULL,
  api_key_hash TEXT NOT NULL,
  interval_minutes INTEGER NOT NULL,
  timeout_seconds REAL NOT NULL DEFAULT 30,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused')),
  next_run_at INTEGER,
  last_run_at INTEGER,
  last_status TEXT CHECK (last_status IN ('passed', 'failed', 'error')),
  last_error_code TEXT,
  lease_until INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_model_detection_schedules_due
  ON model_detection_schedules (status, next_run_at, lease_until);

-- Portal and teams

-- phone and its unique index come from the start-up steps, so the column
-- stands last in every file.
CREATE TABLE IF NOT EXISTS portal_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  role TEXT NOT NULL CHECK (role IN ('user', 'channel')),
  email TEXT NOT NULL UNIQUE,
  display_name TEXT,
  password_salt TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  linked_account_id TEXT REFERENCES tenants (tenant_id),
  linked_channel_id TEXT REFERENCES channels (channel_id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_login_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_portal_accounts_role_created
  ON portal_accounts (role, created_at DESC);

CREATE TABLE IF NOT EXISTS portal_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES portal_accounts (id) ON DELETE CASCADE,
  session_token_hash TEXT NOT NULL UNIQUE,
  source_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_portal_sessions_account
  ON portal_sessions (account_id, expires_at DESC);
CREATE INDEX IF NOT EXISTS idx_portal_sessions_active
  ON portal_sessions (session_token_hash, expires_at, revoked_at);

CREATE TABLE IF NOT EXISTS portal_sms_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL,
  scene TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  used_at INTEGER,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_portal_sms_codes_phone_scene_created
  ON portal_sms_codes (phone, scene, created_at DESC);

CREATE TABLE IF NOT EXISTS user_activation_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  event_type TEXT NOT NULL CHECK (event_type IN ('tool_config_copied', 'proof_viewed')),
  context_code TEXT NOT NULL DEFAULT '',
  request_id TEXT,
  source_hash TEXT NOT NULL,
  event_key_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_user_activation_events_tenant
  ON user_activation_events (tenant_id, event_type, created_at);
CREATE TRIGGER IF NOT EXISTS user_activation_events_reject_update
  BEFORE UPDATE ON user_activation_events
  BEGIN SELECT RAISE(ABORT, 'user activation events are append-only'); END;
CREATE TRIGGER IF NOT EXISTS user_activation_events_reject_delete
  BEFORE DELETE ON user_activation_events
  BEGIN SELECT RAISE(ABORT, 'user activation events are append-only'); END;

CREATE TABLE IF NOT EXISTS team_workspaces (
  team_id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  owner_portal_account_id INTEGER NOT NULL UNIQUE
    REFERENCES portal_accounts (id) ON DELETE CASCADE,
  monthly_token_budget INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS team_members (
  member_id TEXT NOT NULL PRIMARY KEY,
  team_id TEXT NOT NULL REFERENCES team_workspaces (team_id) ON DELETE CASCADE,
  portal_account_id INTEGER NOT NULL REFERENCES portal_accounts (id) ON DELETE CASCADE,
  tenant_id TEXT NOT NULL REFERENCES tenants (tenant_id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'removed')),
  joined_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_team_members_team_status
  ON team_members (team_id, status, joined_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_team_members_active_account
  ON team_members (portal_account_id) WHERE status = 'active';
CREATE UNIQUE INDEX IF NOT EXISTS idx_team_members_active_team_account
  ON team_members (team_id, portal_account_id) WHERE status = 'active';

CREATE TABLE IF NOT EXISTS team_invitations (
  invite_id TEXT NOT NULL PRIMARY KEY,
  team_id TEXT NOT NULL REFERENCES team_workspaces (team_id) ON DELETE CASCADE,
  invited_phone_hash TEXT NOT NULL,
  invited_phone_hint TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'accepted', 'revoked', 'expired')),
  invited_by_portal_account_id INTEGER NOT NULL
    REFERENCES portal_accounts (id) ON DELETE CASCADE,
  accepted_by_portal_account_id INTEGER REFERENCES portal_accounts (id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  accepted_at INTEGER,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_team_invitations_phone_status
  ON team_invitations (invited_phone_hash, status, expires_at DESC);
CREATE INDEX IF NOT EXISTS idx_team_invitations_team_status
  ON team_invitations (team_id, status, created_at DESC);

CREATE TABLE IF NOT EXISTS team_projects (
  project_id TEXT NOT NULL PRIMARY KEY,
  team_id TEXT NOT NULL REFERENCES team_workspaces (team_id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  monthly_token_budget INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived')),
  created_by_portal_account_id INTEGER NOT NULL
    REFERENCES portal_accounts (id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_team_projects_active_name
  ON team_projects (team_id, name) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_team_projects_team_status
  ON team_projects (team_id, status, created_at);

CREATE TABLE IF NOT EXISTS team_project_assignments (
  assignment_id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES team_projects (project_id) ON DELETE CASCADE,
  member_id TEXT NOT NULL REFERENCES team_members (member_id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'removed')),
  assigned_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_team_project_assignment_active_member
  ON team_project_assignments (member_id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_team_project_assignments_project_status
  ON team_project_assignments (project_id, status, assigned_at);
