/*
 * Parses JSON in two passes over the same text. The first builds no values and only measures
 * nesting, so text that is too deep or malformed is turned away before the second pass builds a
 * tree. The second pass watches object keys through a callback and refuses the document if an
 * object repeats one.
 */
#include "json/strict.h"

#include <set>
#include <string>
#include <vector>

namespace tw::strict_json {
namespace {

// Counts the nesting of arrays and objects and stops the parse at the first
// level too deep; every other event is accepted and dropped.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Returning false ends the parse with too_deep still unset, which is how parse() tells a syntax
  // error from excess nesting.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // A depth equal to max_depth is still accepted. The false result stops the parser at once, so
    // a later, shallower level cannot reset the flag.
    too_deep = ++depth_ > max_depth;
    return !too_deep;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
  DepthCheck depth;
  if (!nlohmann::json::sax_parse(text, &depth)) {
    if (depth.too_deep)
      return fail(ErrorKind::malformed, "JSON nested deeper than " + std::to_string(max_depth) + " levels");
    return fail(ErrorKind::malformed, "not valid JSON");
  }
  // One set of seen keys per open object.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // A set lives only while its object is open, so {"a":{"a":1}} passes and {"a":1,"a":2} is
    // refused. The insert runs before duplicate.empty() is tested, and the first repeated key is
    // the one reported.
    if (event == E::object_start)
      seen.emplace_back();
    else if (event == E::object_end && !seen.empty())
      seen.pop_back();
    else if (event == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second &&
             duplicate.empty())
      duplicate = parsed.get<std::string>();
    // Keeps every element, so a discarded result below can only mean a failed parse.
    return true;
  };
  auto value = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(ErrorKind::malformed, "not valid JSON");
  if (!duplicate.empty()) return fail(ErrorKind::malformed, "duplicate field `" + duplicate + "`");
  return value;
}

}  // namespace tw::strict_json
