/*
 * Holds the setup scripts for the policy database and the order they run in. The policy script
 * creates the rules, grants, audit_log, prompts, secrets and settings tables with their indexes.
 * It also adds triggers that give the 'policy_generation' and 'audit_generation' settings a new
 * random value after writes. Each statement uses IF NOT EXISTS or INSERT OR IGNORE, so running it
 * on an existing database keeps the tables and stored values it finds. The seeded defaults store
 * 'false' for the kill switch and 'offline' for the online mode, and are written only where the
 * key is absent.
 */
#include "schema.h"

#include "common/memory_table.h"

namespace velmoran::core {

// journal_mode=WAL is stored in the database file, while foreign_keys holds only for the
// connection that runs this script. The CHECK constraints limit rule effects to allow, deny or
// prompt, and limit grant and prompt decisions to allow or deny, with prompts NULL while pending.
// The partial index idx_prompts_pending covers only undecided prompts, which are the rows the
// expiry pass filters by expires_at. In the settings triggers the WHEN clause skips the
// 'policy_generation' key, so the triggers' own INSERT OR REPLACE does not set them off again. The
// audit insert trigger fires only when a row with a higher seq already exists.
constexpr const char* kPolicySchemaSql = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;

CREATE TABLE IF NOT EXISTS rules (
    id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    effect TEXT NOT NULL CHECK(effect IN ('allow','deny','prompt')),
    action_type TEXT NOT NULL,
    subject TEXT NOT NULL DEFAULT '*',
    target_spec TEXT NOT NULL DEFAULT '{}',
    scope TEXT NOT NULL DEFAULT '{}',
    precedence INTEGER NOT NULL DEFAULT 100,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    notes TEXT
);
CREATE INDEX IF NOT EXISTS idx_rules_action_type ON rules(action_type, enabled, precedence DESC);
CREATE INDEX IF NOT EXISTS idx_rules_subject ON rules(subject);

CREATE TABLE IF NOT EXISTS grants (
    id TEXT PRIMARY KEY,
    rule_like_spec TEXT NOT NULL,
    decision TEXT NOT NULL CHECK(decision IN ('allow','deny')),
    expires_at TEXT,
    remaining_uses INTEGER,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_grants_expires_at ON grants(expires_at);

CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    seq INTEGER NOT NULL UNIQUE,
    ts TEXT NOT NULL,
    correlation_id TEXT,
    subject TEXT,
    action_type TEXT NOT NULL,
    request_json TEXT NOT NULL,
    decision TEXT NOT NULL,
    rule_id TEXT,
    rationale TEXT NOT NULL,
    result_json TEXT,
    prev_hash TEXT NOT NULL,
    entry_hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_ts ON audit_log(ts DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_correlation ON audit_log(correlation_id);
CREATE INDEX IF NOT EXISTS idx_audit_log_action_type ON audit_log(action_type);
CREATE INDEX IF NOT EXISTS idx_audit_log_subject ON audit_log(subject);

CREATE TABLE IF NOT EXISTS prompts (
    id TEXT PRIMARY KEY,
    correlation_id TEXT,
    request_json TEXT NOT NULL,
    action_type TEXT NOT NULL,
    subject TEXT,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    decision TEXT CHECK(decision IN ('allow','deny') OR decision IS NULL),
    decided_at TEXT,
    decision_scope TEXT
);
CREATE INDEX IF NOT EXISTS idx_prompts_pending ON prompts(decision, expires_at)
    WHERE decision IS NULL;

CREATE TABLE IF NOT EXISTS secrets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    provider_type TEXT NOT NULL DEFAULT 'keychain',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES ('kill_switch_enabled', 'false', datetime('now'));
INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES ('online_mode', 'offline', datetime('now'));
INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES ('online_window_expires_at', '', datetime('now'));
INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES ('schema_version', '1', datetime('now'));

-- Every write that can change a decision gives 'policy_generation' a new random value, so a
-- connection may keep what it read for as long as that value stays the same (never reused,
-- unlike a counter that a restored row could set back). One transaction: one commit for all.
BEGIN;
CREATE TRIGGER IF NOT EXISTS policy_generation_rules_insert AFTER INSERT ON rules
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_rules_update AFTER UPDATE ON rules
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_rules_delete AFTER DELETE ON rules
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_grants_insert AFTER INSERT ON grants
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_grants_update AFTER UPDATE ON grants
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_grants_delete AFTER DELETE ON grants
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_settings_insert AFTER INSERT ON settings
WHEN NEW.key <> 'policy_generation'
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_settings_update AFTER UPDATE ON settings
WHEN NEW.key <> 'policy_generation'
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS policy_generation_settings_delete AFTER DELETE ON settings
WHEN OLD.key <> 'policy_generation'
BEGIN INSERT OR REPLACE INTO settings VALUES('policy_generation',hex(randomblob(8)),datetime()); END;
COMMIT;

-- Likewise 'audit_generation' for the audit chain: anything that can change an entry already
-- checked (an UPDATE or DELETE, an insert below the head) gives it a new value, so a chain check
-- may go on from where the last one ended for as long as the value stays the same.
BEGIN;
CREATE TRIGGER IF NOT EXISTS audit_generation_update AFTER UPDATE ON audit_log
BEGIN INSERT OR REPLACE INTO settings VALUES('audit_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS audit_generation_delete AFTER DELETE ON audit_log
BEGIN INSERT OR REPLACE INTO settings VALUES('audit_generation',hex(randomblob(8)),datetime()); END;
CREATE TRIGGER IF NOT EXISTS audit_generation_insert_below_head AFTER INSERT ON audit_log
WHEN EXISTS (SELECT 1 FROM audit_log WHERE seq > NEW.seq)
BEGIN INSERT OR REPLACE INTO settings VALUES('audit_generation',hex(randomblob(8)),datetime()); END;
COMMIT;
)sql";

// Run in this order: the policy script first, then common::kMemoryTableSql.
const std::array<const char*, 2> kSchemaScripts = {kPolicySchemaSql, common::kMemoryTableSql};

}  // namespace velmoran::core
