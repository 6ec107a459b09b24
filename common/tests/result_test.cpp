/*
 * Checks that an Error reports the same chain however it was made. causes() lists what follows the
 * outermost message, and chained_text joins the message and causes with ": ". caused_by wraps an
 * existing error under a new message, putting that error's message ahead of its own causes. So
 * wrapping "b" with cause "c" and then wrapping that under "a" gives causes b, c and the text "a:
 * b: c".
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include "common/velmoran_config.h"

namespace {

// One error form: the outermost description, then its causes in order, however it was built.
TEST(Error, CausesKeepTheirOrderHoweverTheErrorWasBuilt) {
  struct Case {
    const char* name;
    common::Error error;
    std::vector<std::string> causes;
    std::string chained;
  } cases[] = {
      {"plain", {"database is locked"}, {}, "database is locked"},
      {"system cause",
       {"creating config temp file", "No such file"},
       {"No such file"},
       "creating config temp file: No such file"},
      {"wrapped plain",
       common::caused_by("loading config", {"bad port"}),
       {"bad port"},
       "loading config: bad port"},
      {"wrapped with a cause",
       common::caused_by("writing config", {"creating config temp file", "No such file"}),
       {"creating config temp file", "No such file"},
       "writing config: creating config temp file: No such file"},
      {"wrapped twice",
       common::caused_by("a", common::caused_by("b", {"c", "d"})),
       {"b", "c", "d"},
       "a: b: c: d"},
      {"config file that cannot be read",
       common::load_velmoran_config("/no/such/dir/config.json").error(),
       {"cannot open /no/such/dir/config.json: No such file or directory"},
       "reading config at /no/such/dir/config.json: cannot open /no/such/dir/config.json: No "
       "such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain error with one string has no causes, and a second string becomes its single cause.
    EXPECT_EQ(c.error.causes(), c.causes);
    EXPECT_EQ(common::chained_text(c.error), c.chained);
  }
  // After wrapping, message is only the new outer text; the wrapped text has moved into the
  // causes.
  EXPECT_EQ(common::caused_by("a", common::caused_by("b", {"c"})).message, "a");
}

}  // namespace
