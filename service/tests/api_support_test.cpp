/*
 * Checks that internal_error_response answers 500 with a JSON body that joins the given context to
 * the error's outermost message and leaves out every cause.
 */
#include "api_support.h"

#include <gtest/gtest.h>

namespace velmoran::service {
namespace {

TEST(InternalError, AnswersTheOutermostMessageWithoutItsCauses) {
  const std::pair<common::Error, std::string> cases[] = {
      {common::caused_by("running migration 001", {"no such table: rules"}),
       R"({"error":"open db: running migration 001"})"},
      {common::caused_by("a", common::caused_by("b", {"c"})), R"({"error":"open db: a"})"},
      {{"database is locked"}, R"({"error":"open db: database is locked"})"},
      {{"creating config temp file", "No space left on device"},
       R"({"error":"open db: creating config temp file"})"},
  };
  // In the nested case only "a" appears. In the last case the second string is a cause, so it
  // stays hidden too.
  for (const auto& [error, body] : cases) {
    HttpResponse r = internal_error_response("open db", error);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, body) << error.message;
  }
}

}  // namespace
}  // namespace velmoran::service
