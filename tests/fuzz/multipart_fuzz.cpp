// Fuzzes the multipart parser. The input's first line is the Content-Type, the rest the body.
// The body is parsed whole and again in pieces whose sizes the input decides: both must give the
// same form or the same error, and no part may ever be held in memory past the limit. It is
// parsed a third time with roomy limits, as a connection does, and held to the small ones
// afterwards: that must refuse what the small limits refuse and give the same form otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"
#include "fuzz_check.h"

namespace {

using platform::http::FormFile;
using platform::http::MultipartForm;
using platform::http::MultipartLimits;
using platform::http::MultipartParser;
using platform::http::StreamedForm;

constexpr std::uint64_t kMemoryLimit = 64;

// Small limits, so that spilling and every refusal are reached by small inputs.
MultipartLimits limits() {
  MultipartLimits l;
  l.MemoryLimit = kMemoryLimit;
  l.ValueLimit = 4096;
  l.MaxParts = 64;
  l.MaxHeaderBytes = 512;
  return l;
}

// Roomier than any input the fuzzer makes, so only a malformed body fails with them.
MultipartLimits roomyLimits() {
  MultipartLimits l;
  l.MemoryLimit = 1 << 20;
  l.ValueLimit = 1 << 20;
  l.MaxParts = 1 << 20;
  l.MaxHeaderBytes = 1 << 20;
  return l;
}

using fuzzing::check;

std::string contentOf(const FormFile& f) {
  auto reader = f.Open();
  check(reader.has_value());
  std::string out;
  char buf[512];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    check(n.has_value());
    if (*n == 0) {
      return out;
    }
    out.append(buf, *n);
  }
}

// The form as text, checking on the way what must hold for every file part.
std::string describe(const MultipartForm& form) {
  std::string out;
  for (const auto& [name, value] : form.AllValues()) {
    out +=
        "v" + std::to_string(name.size()) + ":" + name + std::to_string(value.size()) + ":" + value;
  }
  for (const FormFile& f : form.AllFiles()) {
    const std::string content = contentOf(f);
    check(content.size() == f.Size());
    check(f.InMemory() == f.SpoolPath().empty());
    check(f.InMemory() ? f.Bytes() == content : f.Bytes().empty());
    out += "f" + f.Name() + "\n" + f.Filename() + "\n" + std::string(f.ContentType()) + "\n" +
           std::to_string(content.size()) + ":" + content;
  }
  check(form.FileMemoryBytes() <= kMemoryLimit);
  return out;
}

// Feeds the body in pieces of 1 to 16 bytes drawn from seed (0: all at once).
std::string parse(std::string_view contentType, std::string_view body, std::uint32_t seed) {
  auto parser = MultipartParser::ForContentType(contentType, limits());
  if (!parser) {
    return "bad type: " + parser.error();
  }
  while (!body.empty()) {
    std::size_t n = body.size();
    if (seed != 0) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      n = std::min<std::size_t>(n, 1 + seed % 16);
    }
    if (auto fed = parser->Feed(body.substr(0, n)); !fed) {
      return "error: " + fed.error();
    }
    body.remove_prefix(n);
  }
  auto form = parser->Finish();
  check(parser->Usage().PeakFileMemoryBytes <= kMemoryLimit);
  if (!form) {
    return "error: " + form.error();
  }
  return describe(*form);
}

// Parses with the roomy limits, then takes the form under the small ones.
std::string parseThenHold(std::string_view contentType, std::string_view body) {
  auto parser = MultipartParser::ForContentType(contentType, roomyLimits());
  if (!parser) {
    return "bad type: " + parser.error();
  }
  (void)parser->Feed(body);  // a refusal shows again in Finish
  auto parsed = parser->Finish();
  StreamedForm streamed(std::move(parsed), parser->Usage(), roomyLimits());
  auto form = streamed.Take(limits());
  if (!form) {
    return "error: " + form.error();
  }
  check(!streamed.Take(limits()).has_value());
  return describe(*form);
}

// Errors may differ in their text when a body breaks several rules; whether it fails may not.
std::string outcome(const std::string& described) {
  return described.starts_with("error: ") ? "error" : described;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) {
    (void)platform::http::MultipartBoundary(input);
    return 0;
  }
  const std::string_view contentType = input.substr(0, eol);
  const std::string_view body = input.substr(eol + 1);
  const std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u | 1u;
  const std::string whole = parse(contentType, body, 0);
  check(whole == parse(contentType, body, seed));
  check(outcome(whole) == outcome(parseThenHold(contentType, body)));
  return 0;
}
