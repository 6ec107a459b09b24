/*
 * Splits shell command text into simple commands made of words, following the shell's quoting
 * closely enough to judge what a command names. Reader walks the text once: blanks end a word,
 * operator characters end the command, and backslash, single, double and Bash $'...' or $"..."
 * quoting are undone into the word. Command substitutions found inside double quotes stay in the
 * word and are also listed in nested. When a word ends, brace expansion turns it into several
 * words, limited per word and by a budget shared across the whole text.
 */
#include "velmoran/core/shell_words.h"

#include <cstdint>
#include <optional>

#include "common/text.h"

namespace velmoran::core {

namespace {

// Newline is not blank: it is an operator and ends the command.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Characters that end a word and the simple command it belongs to.
bool is_operator(char c) {
  return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>' || c == '`';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to `max` digits of base 8 or 16 at s[i]; advances i past them.
std::optional<std::uint32_t> read_number(std::string_view s, std::size_t& i, int base,
                                         std::size_t max) {
  std::uint32_t value = 0;
  std::size_t n = 0;
  // Stops at max digits, at the end, or at the first non-digit; e.g. for "7g" in base 16 it reads
  // one digit, giving 7.
  while (n < max && i < s.size()) {
    const int digit = base == 16 ? hex_value(s[i]) : (s[i] >= '0' && s[i] <= '7' ? s[i] - '0' : -1);
    if (digit < 0) break;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    ++i;
    ++n;
  }
  // When no digit is read, i is left unchanged.
  if (n == 0) return std::nullopt;
  return value;
}

// The body of $'...' starting after the opening quote; i ends after the closing one.
void read_ansi_c_quoted(std::string_view s, std::size_t& i, std::string& word) {
  while (i < s.size() && s[i] != '\'') {
    // A backslash as the last character is kept as itself.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      word += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        word += '\a';
        break;
      case 'b':
        word += '\b';
        break;
      case 'e':
      case 'E':
        word += '\x1b';
        break;
      case 'f':
        word += '\f';
        break;
      case 'n':
        word += '\n';
        break;
      case 'r':
        word += '\r';
        break;
      case 't':
        word += '\t';
        break;
      case 'v':
        word += '\v';
        break;
      case 'x':
        // With no hex digit after it, the escape stays as a backslash and an x.
        if (auto v = read_number(s, i, 16, 2))
          word += static_cast<char>(*v);
        else
          word += "\\x";
        break;
      case 'u':
      case 'U':
        if (auto v = read_number(s, i, 16, e == 'u' ? 4 : 8))
          common::append_utf8(word, *v);
        else
          (word += '\\') += e;
        break;
      case 'c':
        // \c keeps the low five bits of the next character, so \cA gives byte 1.
        if (i < s.size()) word += static_cast<char>(s[i++] & 0x1F);
        break;
      default:
        if (e >= '0' && e <= '7') {
          // Steps back so the octal reader starts at the digit in e. It reads up to three digits
          // and always finds that first one.
          --i;
          word += static_cast<char>(*read_number(s, i, 8, 3));
        } else {
          word += e;  // \\ \' \" \? and unknown escapes alike
        }
    }
  }
  // Skips the closing quote; an unterminated body runs to the end of the text.
  if (i < s.size()) ++i;
}

// The text of a "$(...)" whose "(" is at s[i]; i ends after the matching ")".
std::string read_substitution(std::string_view s, std::size_t& i) {
  // depth counts nested parentheses, and a backslash skips the character after it.
  const std::size_t start = ++i;
  int depth = 1;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) break;
    ++i;
  }
  // min is needed because a trailing backslash can carry i past the end.
  std::string inner(s.substr(start, std::min(i, s.size()) - start));
  if (i < s.size()) ++i;
  return inner;
}

class Reader {
 public:
  Reader(std::string_view s, ShellDialect dialect) : s_(s), dialect_(dialect) {}

  ShellReading run() {
    std::size_t i = 0;
    while (i < s_.size()) {
      // A '#' starts a comment only where no word has begun, so "a#b" stays one word.
      const char c = s_[i];
      if (is_blank(c)) {
        end_word();
        ++i;
      } else if (c == '#' && !in_word_) {
        while (i < s_.size() && s_[i] != '\n') ++i;
      } else if (is_operator(c)) {
        end_command();
        ++i;
      } else if (c == '\\') {
        if (i + 1 < s_.size() && s_[i + 1] == '\n') {
          // The backslash and the newline both vanish, and the word goes on.
          i += 2;  // line continuation
        } else if (i + 1 < s_.size()) {
          // An escaped character joins the word literally, even an operator, blank or quote.
          take(s_[i + 1]);
          i += 2;
        } else {
          take(c);
          ++i;
        }
      } else if (c == '\'') {
        // Single quotes allow no escapes, and an unterminated quote runs to the end. '' still
        // makes an empty word because take sets in_word_.
        const std::size_t close = s_.find('\'', i + 1);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        take(s_.substr(i + 1, end - i - 1));
        i = end == s_.size() ? end : end + 1;
      } else if (c == '"') {
        i = read_double_quoted(i + 1);
      } else if (c == '$' && dialect_ == ShellDialect::Bash && i + 1 < s_.size() &&
                 s_[i + 1] == '\'') {
        // in_word_ is set first so that $'' yields an empty word.
        in_word_ = true;
        i += 2;
        read_ansi_c_quoted(s_, i, word_);
      } else if (c == '$' && dialect_ == ShellDialect::Bash && i + 1 < s_.size() &&
                 s_[i + 1] == '"') {
        // $"..." is read as plain double quotes.
        i = read_double_quoted(i + 2);
      } else {
        take(c);
        ++i;
      }
    }
    end_command();
    return std::move(out_);
  }

 private:
  std::size_t read_double_quoted(std::size_t i) {
    // Set before the loop so that "" yields an empty word.
    in_word_ = true;
    while (i < s_.size() && s_[i] != '"') {
      const char c = s_[i];
      if (c == '\\' && i + 1 < s_.size()) {
        const char next = s_[i + 1];
        if (next == '\n') {
          i += 2;
          continue;
        }
        // Only these four lose the backslash. Before any other character it stays, so \n inside
        // double quotes remains two characters.
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          take(next);
          i += 2;
          continue;
        }
      }
      if (c == '$' && i + 1 < s_.size() && s_[i + 1] == '(') {
        std::size_t j = i + 1;
        std::string inner = read_substitution(s_, j);
        // j is past the ')', so the whole $(...) stays in the word while its inner text goes to
        // nested.
        take(s_.substr(i, j - i));
        out_.nested.push_back(std::move(inner));
        i = j;
        continue;
      }
      if (c == '`') {
        const std::size_t close = s_.find('`', i + 1);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close;
        out_.nested.emplace_back(s_.substr(i + 1, end - i - 1));
        // The word keeps both backticks; an unterminated one runs to the end.
        take(s_.substr(i, std::min(end + 1, s_.size()) - i));
        i = std::min(end + 1, s_.size());
        continue;
      }
      take(c);
      ++i;
    }
    return i < s_.size() ? i + 1 : i;
  }

  void take(char c) {
    in_word_ = true;
    word_ += c;
  }
  void take(std::string_view text) {
    in_word_ = true;
    word_.append(text);
  }
  void end_word() {
    if (!in_word_) return;
    // Expansion is bounded for the whole text; past that, words are judged as globs.
    constexpr std::size_t kMaxExpandedWord = 8192;
    // Each expanded word charges its length plus one, clamped at zero; once the 1 MiB budget is
    // spent, later words stay whole. A word with no usable group comes back from expand_braces
    // unchanged.
    if (word_.size() <= kMaxExpandedWord && budget_ > 0 && word_.find('{') != std::string::npos) {
      for (auto& w : expand_braces(word_)) {
        budget_ -= std::min(budget_, w.size() + 1);
        command_.push_back(std::move(w));
      }
    } else {
      command_.push_back(std::move(word_));
    }
    word_.clear();
    in_word_ = false;
  }
  void end_command() {
    end_word();
    // Empty commands, such as those from ";;", are dropped.
    if (!command_.empty()) out_.commands.push_back(std::move(command_));
    command_.clear();
  }

  std::string_view s_;
  ShellDialect dialect_;
  ShellReading out_;
  std::vector<std::string> command_;
  std::string word_;
  bool in_word_ = false;
  std::size_t budget_ = 1024 * 1024;
};

struct BraceGroup {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::string_view> alternatives;  // empty for a sequence
};

// The first "{...}" at or after `from` that holds a top-level comma or a "..", found in one
// pass; a lone brace is literal.
std::optional<BraceGroup> first_group(std::string_view w, std::size_t from) {
  struct Open {
    std::size_t at;
    std::vector<std::size_t> commas;
  };
  // stack holds the braces still open, and each comma is credited to the innermost one.
  std::vector<Open> stack;
  std::optional<BraceGroup> best;
  for (std::size_t i = from; i < w.size(); ++i) {
    if (w[i] == '{') {
      stack.push_back(Open{i, {}});
    } else if (w[i] == ',' && !stack.empty()) {
      stack.back().commas.push_back(i);
    } else if (w[i] == '}' && !stack.empty()) {
      Open open = std::move(stack.back());
      stack.pop_back();
      const std::string_view body = w.substr(open.at + 1, i - open.at - 1);
      // A group with no comma and no ".." is literal, like "{}" or "{a}".
      if (open.commas.empty() && body.find("..") == std::string_view::npos) continue;
      // Only the qualifying group that opens earliest is kept.
      if (best && best->open < open.at) continue;
      BraceGroup g;
      g.open = open.at;
      g.close = i;
      std::size_t part = open.at + 1;
      for (std::size_t comma : open.commas) {
        g.alternatives.push_back(w.substr(part, comma - part));
        part = comma + 1;
      }
      if (!open.commas.empty()) g.alternatives.push_back(w.substr(part, i - part));
      best = std::move(g);
      // For example, in "{a,b}{c,d}" this returns at the first '}' without scanning the second
      // group.
      if (stack.empty()) return best;  // nothing still open can start earlier
    }
  }
  return best;
}

std::optional<long> small_number(std::string_view s) {
  // At most six characters, sign included, so values stay within ±999999. A bare "-" and "+5" are
  // rejected.
  if (s.empty() || s.size() > 6) return std::nullopt;
  long v = 0;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// "{x..y}" or "{x..y..step}" as its items; nullopt when not a sequence the shell expands.
std::optional<std::vector<std::string>> sequence_items(std::string_view body,
                                                       std::size_t max_items) {
  // The caller passes only bodies that hold "..", so dots is always found.
  const std::size_t dots = body.find("..");
  std::string_view from = body.substr(0, dots);
  std::string_view rest = body.substr(dots + 2);
  std::string_view to = rest.substr(0, rest.find(".."));
  long step = 1;
  if (auto more = rest.find(".."); more != std::string_view::npos) {
    auto s = small_number(rest.substr(more + 2));
    if (!s || *s == 0) return std::nullopt;
    // The step's sign is ignored and direction comes from the endpoints, so {5..1..2} gives 5, 3,
    // 1.
    step = *s < 0 ? -*s : *s;
  }
  std::vector<std::string> items;
  auto a = small_number(from), b = small_number(to);
  if (a && b) {
    for (long v = *a; (*a <= *b ? v <= *b : v >= *b); v += (*a <= *b ? step : -step)) {
      // Too many items makes the group not a sequence, rather than a shortened list.
      if (items.size() >= max_items) return std::nullopt;
      items.push_back(std::to_string(v));
    }
    return items;
  }
  // Otherwise single characters step by byte value, so {a..e} gives a through e. Mixed forms such
  // as {a..10} are not sequences.
  if (from.size() == 1 && to.size() == 1) {
    const int x = static_cast<unsigned char>(from[0]), y = static_cast<unsigned char>(to[0]);
    for (int v = x; (x <= y ? v <= y : v >= y); v += static_cast<int>(x <= y ? step : -step)) {
      if (items.size() >= max_items) return std::nullopt;
      items.emplace_back(1, static_cast<char>(v));
    }
    return items;
  }
  return std::nullopt;
}

void expand_into(std::string_view word, std::size_t from, std::size_t max_words,
                 std::vector<std::string>& out) {
  auto g = first_group(word, from);
  if (!g) {
    out.emplace_back(word);
    return;
  }
  std::vector<std::string> items;
  if (g->alternatives.empty()) {
    auto seq = sequence_items(word.substr(g->open + 1, g->close - g->open - 1), max_words);
    if (!seq) {
      // A group that is not a sequence is rescanned from just after its '{'. Its braces stay
      // literal while groups inside it still expand.
      expand_into(word, g->open + 1, max_words, out);
      return;
    }
    items = std::move(*seq);
  } else {
    for (auto alt : g->alternatives) items.emplace_back(alt);
  }
  const std::string_view pre = word.substr(0, g->open);
  const std::string_view post = word.substr(g->close + 1);
  for (const auto& item : items) {
    // Past max_words the word is appended unexpanded, and the remaining items are skipped.
    if (out.size() >= max_words) {
      out.emplace_back(word);  // judged as a glob instead
      return;
    }
    std::string next;
    next.reserve(pre.size() + item.size() + post.size());
    next.append(pre).append(item).append(post);
    // Rescanning from pre.size() expands later groups without revisiting the prefix, so
    // "a{b,c}d{1,2}" gives abd1, abd2, acd1, acd2.
    expand_into(next, pre.size(), max_words, out);
  }
}

}  // namespace

ShellReading read_shell_words(std::string_view text, ShellDialect dialect) {
  return Reader(text, dialect).run();
}

std::vector<std::string> expand_braces(std::string_view word, std::size_t max_words) {
  std::vector<std::string> out;
  expand_into(word, 0, max_words, out);
  return out;
}

}  // namespace velmoran::core
