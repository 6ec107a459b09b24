// Reading rules. list_rules keeps, per thread, the raw column values of the last table it
// read with the rules decoded from them: when a new read finds byte-identical values (types
// included, in the same order) it returns a copy of those rules instead of decoding again.
// Decoding is a pure function of those values, except where a time text falls back to the
// current time; such a read is never kept.
#include <algorithm>
#include <array>
#include <cstring>

#include "decoded_text_cache.h"
#include "row_readers.h"
#include "sqlite_stmt.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

constexpr int kColumns = 11;
constexpr const char* kRuleColumns =
    "id, enabled, effect, action_type, subject, target_spec, scope, precedence, created_at, "
    "updated_at, notes";
constexpr std::array<const char*, kColumns> kColumnNames = {
    "id",    "enabled",    "effect",     "action_type", "subject", "target_spec",
    "scope", "precedence", "created_at", "updated_at",  "notes"};

struct Value {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // TEXT and BLOB
};
using Row = std::array<Value, kColumns>;

// Appends one row's values to `raw`: a type byte, then 8 bytes of number or a 4-byte length
// and the bytes.
void capture_row(sqlite3_stmt* stmt, std::string& raw) {
  for (int c = 0; c < kColumns; ++c) {
    const int type = sqlite3_column_type(stmt, c);
    raw += static_cast<char>(type);
    if (type == SQLITE_INTEGER) {
      const std::int64_t v = sqlite3_column_int64(stmt, c);
      raw.append(reinterpret_cast<const char*>(&v), sizeof v);
    } else if (type == SQLITE_FLOAT) {
      const double v = sqlite3_column_double(stmt, c);
      raw.append(reinterpret_cast<const char*>(&v), sizeof v);
    } else if (type != SQLITE_NULL) {
      const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, c))
                                          : sqlite3_column_blob(stmt, c);
      const auto n = static_cast<std::uint32_t>(sqlite3_column_bytes(stmt, c));
      raw.append(reinterpret_cast<const char*>(&n), sizeof n);
      if (n > 0) raw.append(static_cast<const char*>(p), n);
    }
  }
}

// Reads back one row captured at `pos`; advances `pos`.
Row parse_row(std::string_view raw, std::size_t& pos) {
  Row row;
  for (Value& v : row) {
    v.type = static_cast<unsigned char>(raw[pos++]);
    if (v.type == SQLITE_INTEGER) {
      std::memcpy(&v.integer, raw.data() + pos, sizeof v.integer);
      pos += sizeof v.integer;
    } else if (v.type == SQLITE_FLOAT) {
      std::memcpy(&v.real, raw.data() + pos, sizeof v.real);
      pos += sizeof v.real;
    } else if (v.type != SQLITE_NULL) {
      std::uint32_t n = 0;
      std::memcpy(&n, raw.data() + pos, sizeof n);
      pos += sizeof n;
      v.bytes = raw.substr(pos, n);
      pos += n;
    }
  }
  return row;
}

common::Error type_error(const Row& row, int col, std::string_view wanted) {
  static constexpr const char* kTypes[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  const int t = row[col].type;
  return common::Error{"Invalid column type " + std::string(kTypes[t >= 1 && t <= 5 ? t : 0]) +
                       " at index: " + std::to_string(col) + ", name: " + kColumnNames[col] +
                       " (wanted " + std::string(wanted) + ")"};
}

common::Result<std::string_view> text(const Row& row, int col) {
  const int t = row[col].type;
  if (t == SQLITE_TEXT || t == SQLITE_BLOB) return row[col].bytes;
  return type_error(row, col, "text");
}

common::Result<std::int64_t> integer(const Row& row, int col) {
  if (row[col].type != SQLITE_INTEGER) return type_error(row, col, "integer");
  return row[col].integer;
}

// `created_text` receives the stored created_at text; `exact` is cleared when a time text
// did not parse and the current time stands in for it.
common::Result<Rule> decode_rule(const Row& row, std::string* created_text, bool& exact) {
  Rule r;
  auto id = text(row, 0);
  if (!id) return id.error();
  r.id = std::string(*id);
  auto enabled = integer(row, 1);
  if (!enabled) return enabled.error();
  r.enabled = *enabled != 0;
  auto effect = text(row, 2);
  if (!effect) return effect.error();
  r.effect = parse_effect(*effect).value_or(Effect::Deny);
  auto action = text(row, 3);
  if (!action) return action.error();
  r.action_type = parse_action_type(*action);
  auto subject = text(row, 4);
  if (!subject) return subject.error();
  r.subject = std::string(*subject);
  auto spec = text(row, 5);
  if (!spec) return spec.error();
  r.target_spec = cached_target_spec(*spec);
  auto scope = text(row, 6);
  if (!scope) return scope.error();
  r.scope = cached_scope(*scope);
  auto precedence = integer(row, 7);
  if (!precedence) return precedence.error();
  if (*precedence < INT32_MIN || *precedence > INT32_MAX) {
    return common::Error{"Integer " + std::to_string(*precedence) + " out of range at index 7"};
  }
  r.precedence = static_cast<std::int32_t>(*precedence);
  auto created = text(row, 8);
  if (!created) return created.error();
  auto created_at = common::parse_rfc3339(*created);
  exact = exact && created_at.has_value();
  r.created_at = created_at ? *created_at : common::now_utc();
  if (created_text != nullptr) created_text->assign(*created);
  auto updated = text(row, 9);
  if (!updated) return updated.error();
  auto updated_at = common::parse_rfc3339(*updated);
  exact = exact && updated_at.has_value();
  r.updated_at = updated_at ? *updated_at : common::now_utc();
  if (row[10].type != SQLITE_NULL) {
    auto notes = text(row, 10);
    if (!notes) return notes.error();
    r.notes = std::string(*notes);
  }
  return r;
}

struct RulesCache {
  std::string raw;
  std::vector<Rule> rules;
  bool valid = false;
};

}  // namespace

common::Result<std::vector<Rule>> list_rules(PolicyDb& db) {
  bool exact = true;
  return list_rules(db, exact);
}

common::Result<std::vector<Rule>> list_rules(PolicyDb& db, bool& exact) {
  static const std::string sql = std::string("SELECT ") + kRuleColumns + " FROM rules";
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(); !st) return st.error();
  thread_local RulesCache cache;
  std::string raw;
  raw.reserve(cache.raw.size());
  std::size_t count = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
    capture_row(stmt->handle(), raw);
    ++count;
  }
  exact = true;
  if (cache.valid && raw == cache.raw) return cache.rules;

  std::vector<Rule> rows;
  std::vector<std::string> created(count);
  rows.reserve(count);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto rule = decode_rule(parse_row(raw, pos), &created[i], exact);
    if (!rule) return rule.error();
    rows.push_back(std::move(*rule));
  }
  // Sorted here rather than by SQLite (no index serves this order): precedence descending,
  // then the created_at text in byte order, ties in table order.
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].precedence != rows[b].precedence) return rows[a].precedence > rows[b].precedence;
    return created[a] < created[b];
  });
  std::vector<Rule> rules;
  rules.reserve(count);
  for (std::size_t i : order) rules.push_back(std::move(rows[i]));
  if (exact) {
    cache.raw = std::move(raw);
    cache.rules = rules;
    cache.valid = true;
  } else {
    cache.valid = false;
  }
  return rules;
}

common::Result<std::optional<Rule>> get_rule(PolicyDb& db, std::string_view id) {
  static const std::string sql =
      std::string("SELECT ") + kRuleColumns + " FROM rules WHERE id = ?1";
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(id); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Rule>{};
  std::string raw;
  capture_row(stmt->handle(), raw);
  std::size_t pos = 0;
  bool exact = true;
  auto rule = decode_rule(parse_row(raw, pos), nullptr, exact);
  if (!rule) return rule.error();
  return std::optional<Rule>(std::move(*rule));
}

}  // namespace velmoran::core
