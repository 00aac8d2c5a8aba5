// The JUnit XML report of a run's expectations, in the form CI servers read
// (Jenkins, GitLab, GitHub actions): <testsuites> of <testsuite> of
// <testcase>, a failed one holding a <failure>.
#include <cstdio>
#include <map>
#include <memory>

#include "core/output_file.h"
#include "frontends/expect.h"

namespace ev40 {

namespace {

// Text for an XML attribute or element: markup characters as entities;
// control characters and bytes outside ASCII (XML 1.0 forbids most of the
// former, the latter may not be UTF-8) written as \xNN.
std::string xml(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
      case '\t':
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s);
  return b;
}

}  // namespace

bool write_junit(const std::string& path, const std::vector<CheckResult>& results, const std::string& uart0,
                 double wall_seconds, std::string& error) {
  // Suites in the order their first expectation came.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const CheckResult*>> suites;
  for (const CheckResult& r : results) {
    if (!suites.count(r.suite)) order.push_back(r.suite);
    suites[r.suite].push_back(&r);
  }
  size_t failures = 0;
  for (const CheckResult& r : results) failures += r.state != CheckResult::State::Passed;

  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"ev40sim\" tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
       std::to_string(failures) + "\" errors=\"0\" time=\"" + seconds_text(wall_seconds) + "\">\n";
  for (const std::string& name : order) {
    const auto& cases = suites[name];
    size_t f = 0;
    for (const CheckResult* r : cases) f += r->state != CheckResult::State::Passed;
    x += "  <testsuite name=\"" + xml(name) + "\" tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
         std::to_string(f) + "\" errors=\"0\" skipped=\"0\">\n";
    for (const CheckResult* r : cases) {
      // The time is the emulated time the expectation waited.
      double waited = r->decided > r->started ? to_seconds(r->decided - r->started) : 0.0;
      x += "    <testcase classname=\"" + xml(name) + "\" name=\"" + xml(r->name) + "\" time=\"" +
           seconds_text(waited) + "\"";
      if (r->state == CheckResult::State::Passed) {
        x += "/>\n";
      } else {
        x += ">\n      <failure message=\"" + xml(r->message) + "\" type=\"expectation\">" + xml(r->message) +
             "</failure>\n    </testcase>\n";
      }
    }
    x += "    <system-out>" + xml(uart0) + "</system-out>\n";
    x += "  </testsuite>\n";
  }
  x += "</testsuites>\n";

  return write_whole_file(path, "the JUnit report", x.data(), x.size(), error);
}

}  // namespace ev40
