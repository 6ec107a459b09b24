#include "common/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace common {

using namespace std::chrono;

TimePoint now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

namespace {

// Digits written by hand: the audit writer formats one time per entry, and snprintf costs
// several times the rest of the formatting.
void put_digits(char* at, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string to_rfc3339(TimePoint t, Offset offset) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  const auto nanos = (t - floor<seconds>(t)).count();
  const int year = int(ymd.year());
  std::string out;
  if (year >= 0 && year <= 9999) {
    out = "0000-00-00T00:00:00";
    put_digits(out.data(), year, 4);
    put_digits(out.data() + 5, unsigned(ymd.month()), 2);
    put_digits(out.data() + 8, unsigned(ymd.day()), 2);
    put_digits(out.data() + 11, hms.hours().count(), 2);
    put_digits(out.data() + 14, hms.minutes().count(), 2);
    put_digits(out.data() + 17, hms.seconds().count(), 2);
  } else {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                          unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                          int(hms.minutes().count()), int(hms.seconds().count()));
    out.assign(buf, static_cast<std::size_t>(n));
  }
  if (nanos != 0) {
    int width = 9;
    long long fraction = nanos;
    if (nanos % 1'000'000 == 0) {
      width = 3;
      fraction /= 1'000'000;
    } else if (nanos % 1'000 == 0) {
      width = 6;
      fraction /= 1'000;
    }
    out += '.';
    out.append(static_cast<std::size_t>(width), '0');
    put_digits(out.data() + out.size() - width, fraction, width);
  }
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

namespace {

// Reads left to right and names the first fault the way the date parser's errors read.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view s) : s_(s) {}

  bool number(std::size_t count, int& out) {
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= s_.size()) return fail(kTooShort);
      char c = s_[pos_];
      if (c < '0' || c > '9') return fail(kInvalid);
      v = v * 10 + (c - '0');
      ++pos_;
    }
    out = v;
    return true;
  }
  bool number_in(std::size_t count, int low, int high, int& out) {
    if (!number(count, out)) return false;
    return (out >= low && out <= high) || fail(kOutOfRange);
  }
  bool one_of(std::string_view chars) {
    if (pos_ >= s_.size()) return fail(kTooShort);
    if (chars.find(s_[pos_]) == std::string_view::npos) return fail(kInvalid);
    ++pos_;
    return true;
  }
  bool peek(std::string_view chars) const {
    return pos_ < s_.size() && chars.find(s_[pos_]) != std::string_view::npos;
  }
  char take() { return s_[pos_++]; }
  bool digit_run(std::int64_t& nanos) {
    std::size_t start = pos_;
    std::int64_t scale = 100'000'000;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      nanos += (s_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    if (pos_ > start) return true;
    return fail(pos_ >= s_.size() ? kTooShort : kInvalid);
  }
  bool at_end() { return pos_ == s_.size() || fail(kTooLong); }
  bool fail(const char* message) {
    error_ = message;
    return false;
  }
  const char* error() const { return error_; }

  static constexpr const char* kTooShort = "premature end of input";
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kOutOfRange = "input is out of range";
  static constexpr const char* kTooLong = "trailing input";

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  const char* error_ = kInvalid;
};

}  // namespace

Result<TimePoint> read_rfc3339(std::string_view s) {
  TimeScanner in(s);
  int y, mo, d, h, mi, se;
  std::int64_t nanos = 0;
  int offset_minutes = 0;
  bool ok = in.number(4, y) && in.one_of("-") && in.number_in(2, 1, 12, mo) && in.one_of("-") &&
            in.number_in(2, 1, 31, d) && in.one_of("Tt ") && in.number_in(2, 0, 23, h) &&
            in.one_of(":") && in.number_in(2, 0, 59, mi) && in.one_of(":") &&
            in.number_in(2, 0, 60, se);
  if (ok && in.peek(".")) {
    in.take();
    ok = in.digit_run(nanos);
  }
  if (ok && in.peek("Zz")) {
    in.take();
  } else if (ok && in.peek("+-")) {
    int sign = in.take() == '-' ? -1 : 1;
    int oh = 0, om = 0;
    ok = in.number_in(2, 0, 23, oh) && in.one_of(":") && in.number_in(2, 0, 59, om);
    offset_minutes = sign * (oh * 60 + om);
  } else if (ok) {
    ok = in.one_of("Zz+-");
  }
  ok = ok && in.at_end();
  if (!ok) return Error{in.error()};
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return Error{TimeScanner::kOutOfRange};
  // Nanosecond time points span the years 1677 to 2262; anything outside would wrap.
  const std::int64_t secs = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 +
                            h * 3600 + mi * 60 + se - std::int64_t{offset_minutes} * 60;
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return Error{TimeScanner::kOutOfRange};
  return TimePoint{nanoseconds{secs * 1'000'000'000 + nanos}};
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  auto t = read_rfc3339(s);
  if (!t) return std::nullopt;
  return *t;
}

std::int64_t unix_millis(TimePoint t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::string local_time_of_day(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace common
