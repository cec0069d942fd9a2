// The streaming multipart/form-data parser: a state machine over the body fed in pieces of any
// size, finding delimiters in one pass and handing part bytes to the form as they come.
#include "platform/http/multipart.h"

#include <algorithm>
#include <cstring>

#include "platform/http/detail/find_bytes.h"
#include "platform/http/detail/form_file.h"
#include "platform/http/detail/multipart_params.h"

namespace platform::http {

namespace {

using detail::baseName;
using detail::decodeBrowserEscapes;
using detail::DelimiterTail;
using detail::equalsNoCase;
using detail::FindBytes;
using detail::isBlank;
using detail::isTokenChar;
using detail::parseParams;
using detail::spoolOf;
using detail::trimBlanks;

constexpr std::size_t kMaxBoundary = 70;
// Blanks allowed between a boundary and its line end; more is no delimiter line.
constexpr std::size_t kMaxPadding = 64;
// Bytes added to the parser's buffer at a time while it holds leftovers, so a large piece fed
// at once is never copied whole.
constexpr std::size_t kStitchBlock = 64 * 1024;

// Where the longest end of buf that could begin `needle` starts (buf.size() when none does),
// so that a delimiter split between two pieces is still found.
std::size_t partialMatchStart(std::string_view buf, std::string_view needle) {
  const std::size_t from = buf.size() >= needle.size() ? buf.size() - needle.size() + 1 : 0;
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] == needle.front() && needle.starts_with(buf.substr(i))) {
      return i;
    }
  }
  return buf.size();
}

// --- delimiter lines ---

// Reads what follows a boundary: "--" closes the body; optional blanks then CRLF start a part;
// any other character right after it means the text only began like the boundary.
DelimiterTail classifyTail(std::string_view s) {
  using Kind = DelimiterTail::Kind;
  if (s.empty()) {
    return {Kind::NeedMore};
  }
  if (s[0] == '-') {
    if (s.size() < 2) {
      return {Kind::NeedMore};
    }
    return {s[1] == '-' ? Kind::Close : Kind::NotDelimiter, 2};
  }
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i]) && i <= kMaxPadding) {
    ++i;
  }
  if (i > kMaxPadding) {
    return {Kind::Malformed};
  }
  if (i == s.size()) {
    return {Kind::NeedMore};
  }
  if (s[i] == '\r') {
    if (i + 1 == s.size()) {
      return {Kind::NeedMore};
    }
    return s[i + 1] == '\n' ? DelimiterTail{Kind::NextPart, i + 2} : DelimiterTail{Kind::Malformed};
  }
  return {i == 0 ? Kind::NotDelimiter : Kind::Malformed};
}

// Why a form measured as `used` is refused by the limits other than memory, if it is; the same
// texts the parser gives.
std::optional<std::string> refusedBy(const MultipartUsage& used, const MultipartLimits& limits) {
  if (used.Parts > limits.MaxParts) {
    return "multipart form has too many parts";
  }
  if (used.LargestHeaderBlock > limits.MaxHeaderBytes) {
    return "multipart part header block too large";
  }
  if (used.TextBytes > limits.ValueLimit) {
    return "multipart form values too large";
  }
  return std::nullopt;
}

}  // namespace

// --- MultipartForm ---

std::string_view MultipartForm::Value(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) {
      return v;
    }
  }
  return {};
}

bool MultipartForm::HasValue(std::string_view name) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const Field& f) { return f.first == name; });
}

std::vector<std::string_view> MultipartForm::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : values_) {
    if (n == name) {
      out.emplace_back(v);
    }
  }
  return out;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.Name() == name) {
      return &f;
    }
  }
  return nullptr;
}

FormFile* MultipartForm::File(std::string_view name) {
  return const_cast<FormFile*>(std::as_const(*this).File(name));
}

std::vector<const FormFile*> MultipartForm::Files(std::string_view name) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files_) {
    if (f.Name() == name) {
      out.push_back(&f);
    }
  }
  return out;
}

std::uint64_t MultipartForm::FileMemoryBytes() const {
  std::uint64_t total = 0;
  for (const auto& f : files_) {
    total += f.Bytes().size();
  }
  return total;
}

// --- MultipartParser ---

MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits)
    : dashBoundary_("--" + std::string(boundary)),
      delimiter_("\r\n" + dashBoundary_),
      lineDelimiter_("\n" + dashBoundary_),
      limits_(std::move(limits)) {}

std::expected<MultipartParser, std::string> MultipartParser::ForContentType(
    std::string_view contentType, MultipartLimits limits) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) {
    return std::unexpected(boundary.error());
  }
  return MultipartParser(*boundary, std::move(limits));
}

std::expected<void, std::string> MultipartParser::Feed(std::string_view bytes) {
  if (state_ == State::Finished) {
    return std::unexpected("multipart body fed after its end");
  }
  unfed_ = 0;
  // After a pause, what was held back from the bytes before goes first.
  if (std::exchange(paused_, false) && !pending_.empty() && state_ != State::Failed) {
    pending_.erase(0, run(pending_));
    trackBuffer();
  }
  while (!bytes.empty() && state_ != State::Failed && !paused_) {
    if (pending_.empty()) {
      const std::size_t used = run(bytes);
      if (paused_) {
        // The caller keeps the rest and feeds it again: nothing is copied here.
        bytes.remove_prefix(used);
        break;
      }
      if (state_ != State::Failed) {
        pending_.assign(bytes.substr(used));
      }
      bytes = {};
    } else {
      const std::size_t take = std::min(bytes.size(), kStitchBlock + limits_.MaxHeaderBytes);
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      const std::size_t used = run(pending_);
      pending_.erase(0, used);
    }
    trackBuffer();
  }
  if (paused_) {
    unfed_ = bytes.size();
  }
  if (state_ == State::Failed) {
    return std::unexpected(error_);
  }
  return {};
}

std::expected<MultipartForm, std::string> MultipartParser::Finish() {
  switch (state_) {
    case State::Failed:
      return std::unexpected(error_);
    case State::Finished:
      return std::unexpected("multipart form already taken");
    case State::Preamble:
      fail("multipart body has no boundary delimiter");
      return std::unexpected(error_);
    case State::Headers:
    case State::Content:
      fail("multipart body ends before the closing boundary");
      return std::unexpected(error_);
    case State::Epilogue:
      break;
  }
  state_ = State::Finished;
  pending_.clear();
  return std::move(form_);
}

std::size_t MultipartParser::run(std::string_view buf) {
  std::size_t pos = 0;
  while (state_ != State::Failed) {
    const Step s = step(buf.substr(pos));
    pos += s.used;
    if (s.needMore) {
      break;
    }
  }
  return pos;
}

MultipartParser::Step MultipartParser::step(std::string_view buf) {
  switch (state_) {
    case State::Preamble:
      return preamble(buf);
    case State::Headers:
      return headers(buf);
    case State::Content:
      return content(buf);
    case State::Epilogue:
      return {buf.size(), true};  // whatever follows the close delimiter is ignored
    case State::Finished:
    case State::Failed:
      break;
  }
  return {0, true};
}

// The first delimiter may open the body or start any line of the preamble.
MultipartParser::Step MultipartParser::preamble(std::string_view buf) {
  std::size_t at = std::string_view::npos;
  if (lineStart_) {
    if (buf.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(buf)) {
      return {0, true};
    }
    if (buf.starts_with(dashBoundary_)) {
      at = 0;
    }
  }
  if (at == std::string_view::npos) {
    const std::size_t hit = FindBytes(buf, lineDelimiter_);
    if (hit == std::string_view::npos) {
      lineStart_ = false;
      return {partialMatchStart(buf, lineDelimiter_), true};
    }
    at = hit + 1;
  }
  const DelimiterTail tail = classifyTail(buf.substr(at + dashBoundary_.size()));
  switch (tail.kind) {
    case DelimiterTail::Kind::NeedMore:
      lineStart_ = true;
      return {at, true};
    case DelimiterTail::Kind::NextPart:
      state_ = State::Headers;
      return {at + dashBoundary_.size() + tail.length, false};
    case DelimiterTail::Kind::Close:
      state_ = State::Epilogue;
      return {buf.size(), true};
    case DelimiterTail::Kind::NotDelimiter:
    case DelimiterTail::Kind::Malformed:
      break;  // a preamble line that only looks like a delimiter
  }
  lineStart_ = false;
  return {at + 1, false};
}

MultipartParser::Step MultipartParser::headers(std::string_view buf) {
  if (buf.starts_with("\r\n")) {  // a part without headers
    startPart({});
    return {2, false};
  }
  const std::size_t end = FindBytes(buf, "\r\n\r\n", headerScanFrom_);
  const std::size_t blockSize = end == std::string_view::npos ? buf.size() : end + 4;
  if (blockSize > limits_.MaxHeaderBytes) {
    fail("multipart part header block too large");
    return {0, true};
  }
  if (end == std::string_view::npos) {
    headerScanFrom_ = buf.size() >= 3 ? buf.size() - 3 : 0;
    return {0, true};
  }
  headerScanFrom_ = 0;
  usage_.LargestHeaderBlock = std::max(usage_.LargestHeaderBlock, blockSize);
  startPart(buf.substr(0, end + 2));
  return {end + 4, false};
}

MultipartParser::Step MultipartParser::content(std::string_view buf) {
  if (partStart_) {
    // Some writers leave out the line end before the boundary of an empty part.
    if (buf.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(buf)) {
      return {0, true};
    }
    if (buf.starts_with(dashBoundary_)) {
      const DelimiterTail tail = classifyTail(buf.substr(dashBoundary_.size()));
      if (auto done = endAtDelimiter(buf, 0, dashBoundary_.size(), tail)) {
        return *done;
      }
    }
    partStart_ = false;
  }
  // Words that only start like the boundary stay in the content, found in one pass so the
  // content goes out in one piece.
  for (std::size_t from = 0;;) {
    const std::size_t hit = FindBytes(buf, delimiter_, from);
    if (hit == std::string_view::npos) {
      const std::size_t keep = std::max(from, partialMatchStart(buf, delimiter_));
      emit(buf.substr(0, keep));
      return {paused_ ? 0 : keep, true};
    }
    const DelimiterTail tail = classifyTail(buf.substr(hit + delimiter_.size()));
    if (auto done = endAtDelimiter(buf, hit, delimiter_.size(), tail)) {
      return *done;
    }
    from = hit + 1;
  }
}

// What a delimiter found at `at` in the content does: nothing when it was none (nullopt), else
// the step that ends the part, waits for the rest of the line, or fails.
std::optional<MultipartParser::Step> MultipartParser::endAtDelimiter(std::string_view buf,
                                                                     std::size_t at,
                                                                     std::size_t length,
                                                                     DelimiterTail tail) {
  switch (tail.kind) {
    case DelimiterTail::Kind::NotDelimiter:
      return std::nullopt;
    case DelimiterTail::Kind::NeedMore:
      emit(buf.substr(0, at));
      return Step{paused_ ? 0 : at, true};
    case DelimiterTail::Kind::NextPart:
    case DelimiterTail::Kind::Close:
      emit(buf.substr(0, at));
      if (paused_) {
        return Step{0, true};  // the content comes again once the lookup ran
      }
      endPart();
      if (state_ == State::Failed) {
        return Step{0, true};
      }
      if (tail.kind == DelimiterTail::Kind::Close) {
        state_ = State::Epilogue;
        return Step{buf.size(), true};
      }
      state_ = State::Headers;
      return Step{at + length + tail.length, false};
    case DelimiterTail::Kind::Malformed:
      break;
  }
  fail("malformed multipart boundary line");
  return Step{0, true};
}

// Reads one part's header block (each line ending in CRLF) and opens the part it announces.
void MultipartParser::startPart(std::string_view block) {
  if (++usage_.Parts > limits_.MaxParts) {
    return fail("multipart form has too many parts");
  }
  usage_.TextBytes += block.size();
  if (usage_.TextBytes > limits_.ValueLimit) {
    return fail("multipart form values too large");
  }
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) {
      return fail("malformed multipart part header");
    }
    if (isBlank(line.front())) {  // a folded continuation line
      if (fields.empty()) {
        return fail("malformed multipart part header");
      }
      fields.back().second += " ";
      fields.back().second += trimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail("malformed multipart part header");
    }
    fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }

  part_ = PartKind::Skipped;
  state_ = State::Content;
  partStart_ = true;
  const auto disposition = std::find_if(fields.begin(), fields.end(), [](const auto& f) {
    return equalsNoCase(f.first, "Content-Disposition");
  });
  if (disposition == fields.end()) {
    return;  // not a form field: read over it
  }
  auto params = parseParams(disposition->second);
  if (!params) {
    return fail("malformed multipart Content-Disposition: " + params.error());
  }
  const std::string* name = params->find("name");
  if (params->type != "form-data" || name == nullptr || name->empty()) {
    return;
  }
  const std::string* filename = params->find("filename");
  std::string decodedFilename = filename ? decodeBrowserEscapes(*filename) : std::string();
  if (decodedFilename.empty()) {
    // Also what a browser sends for a file input left empty: a text field, as elsewhere.
    form_.values_.emplace_back(decodeBrowserEscapes(*name), std::string());
    part_ = PartKind::Value;
    return;
  }
  form_.files_.emplace_back(decodeBrowserEscapes(*name), baseName(decodedFilename),
                            std::move(fields));
  part_ = PartKind::File;
}

void MultipartParser::emit(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  switch (part_) {
    case PartKind::Skipped:
      return;
    case PartKind::Value:
      usage_.TextBytes += bytes.size();
      if (usage_.TextBytes > limits_.ValueLimit) {
        return fail("multipart form values too large");
      }
      form_.values_.back().second.append(bytes);
      return;
    case PartKind::File:
      return appendFile(form_.files_.back(), bytes);
  }
}

void MultipartParser::appendFile(FormFile& file, std::string_view bytes) {
  const bool outgrows = usage_.FileMemoryBytes + bytes.size() > limits_.MemoryLimit;
  if (!file.target_ && !file.spool_ && outgrows && awaitsLookup(file)) {
    return;  // these bytes come again once the lookup ran
  }
  file.size_ += bytes.size();
  if (file.target_) {
    return writeTarget(file, bytes);
  }
  if (!file.spool_ && usage_.FileMemoryBytes + bytes.size() > limits_.MemoryLimit) {
    if (toTarget(file)) {
      return writeTarget(file, bytes);
    }
    spill(file);
    if (state_ == State::Failed) {
      return;  // the form and this part are gone
    }
  }
  if (file.spool_) {
    if (auto w = file.spool_->Write(bytes); !w) {
      return fail(w.error());
    }
    usage_.SpooledBytes += bytes.size();
    return;
  }
  // The most the part may ever hold in memory, so what is reserved stays within the limit too.
  const std::uint64_t room = file.bytes_.Size() + (limits_.MemoryLimit - usage_.FileMemoryBytes);
  if (auto appended = file.bytes_.Append(bytes, room); !appended) {
    return fail(appended.error());
  }
  usage_.FileMemoryBytes += bytes.size();
  usage_.PeakFileMemoryBytes = std::max(usage_.PeakFileMemoryBytes, usage_.FileMemoryBytes);
}

// Whether the chooser needs its lookup done before it answers for the part (asked once per
// part): parsing stops until then.
bool MultipartParser::awaitsLookup(const FormFile& file) {
  if (!lookup_ || !chooseTarget_ || lookedUp_ >= form_.files_.size()) {
    return false;
  }
  lookedUp_ = form_.files_.size();
  pausedFor_ = lookup_(form_, file);
  paused_ = static_cast<bool>(pausedFor_);
  return paused_;
}

// Hands a part that has outgrown the memory limit to the target the request chose, with what it
// held so far; false when there is none for it.
bool MultipartParser::toTarget(FormFile& file) {
  if (!chooseTarget_) {
    return false;
  }
  file.target_ = chooseTarget_(form_, file);
  if (!file.target_) {
    return false;
  }
  writeTarget(file, file.bytes_.View());
  usage_.FileMemoryBytes -= file.bytes_.Size();
  file.bytes_.Clear();
  return true;
}

// A failed write keeps the form: the rest of the part is read over, and the handler answers for
// the part (a full disk is its answer, not the form's).
void MultipartParser::writeTarget(FormFile& file, std::string_view bytes) {
  if (!file.targetError_.empty()) {
    return;
  }
  if (file.size_ > file.target_->Room()) {
    file.targetError_ = "the part is larger than the room left for it";
    return;
  }
  if (auto w = platform::fs::WriteAll(file.target_->Fd(), bytes); !w) {
    file.targetError_ = "failed to write form file: " + platform::fs::ErrnoText(w.error().code);
    return;
  }
  usage_.SpooledBytes += bytes.size();
}

// Moves a part that has outgrown the memory limit to a temporary file, with what it held so far.
void MultipartParser::spill(FormFile& file) {
  auto spool = spoolOf(file.bytes_.View(), limits_.TempDir);
  if (!spool) {
    return fail(spool.error());
  }
  usage_.SpooledBytes += file.bytes_.Size();
  usage_.FileMemoryBytes -= file.bytes_.Size();
  file.bytes_.Clear();
  file.spool_ = std::move(*spool);
}

void MultipartParser::endPart() {
  if (part_ == PartKind::File) {
    FormFile& file = form_.files_.back();
    if (file.target_) {
      // its bytes are with the target
    } else if (!file.spool_) {
      file.bytes_.Fit();
    } else if (auto closed = file.spool_->CloseWrite(); !closed) {
      fail(closed.error());
    }
  }
  part_ = PartKind::Skipped;
}

void MultipartParser::fail(std::string text) {
  state_ = State::Failed;
  paused_ = false;
  pausedFor_ = {};
  error_ = std::move(text);
  form_ = MultipartForm();  // removes the temporary files at once
  part_ = PartKind::Skipped;
  usage_.FileMemoryBytes = 0;
  pending_.clear();
}

void MultipartParser::trackBuffer() {
  usage_.PeakBufferBytes = std::max<std::uint64_t>(usage_.PeakBufferBytes, pending_.capacity());
}

// --- StreamedForm ---

StreamedForm::StreamedForm(std::expected<MultipartForm, std::string> result, MultipartUsage usage,
                           MultipartLimits limits)
    : result_(std::move(result)), usage_(usage), limits_(std::move(limits)) {}

std::expected<MultipartForm, std::string> StreamedForm::Take(const MultipartLimits& limits) {
  std::optional<std::expected<MultipartForm, std::string>> taken;
  {
    const std::lock_guard lock(mutex_);
    taken.swap(result_);
  }
  if (!taken) {
    return std::unexpected("multipart form already taken");
  }
  std::expected<MultipartForm, std::string>& result = *taken;
  if (!result) {
    return std::move(result);
  }
  if (auto refused = refusedBy(usage_, limits)) {
    return std::unexpected(*refused);  // the form goes, and its temporary files with it
  }
  if (auto held = holdToMemory(*result, limits); !held) {
    return std::unexpected(held.error());
  }
  return std::move(result);
}

// Parts kept in memory under the connection's limit that do not fit the caller's go to
// temporary files, in body order as the parser would have sent them.
std::expected<void, std::string> StreamedForm::holdToMemory(MultipartForm& form,
                                                            const MultipartLimits& limits) const {
  const std::filesystem::path& dir = limits.TempDir.empty() ? limits_.TempDir : limits.TempDir;
  std::uint64_t inMemory = 0;
  for (FormFile& file : form.files_) {
    if (!file.InMemory()) {
      continue;
    }
    if (inMemory + file.bytes_.Size() <= limits.MemoryLimit) {
      inMemory += file.bytes_.Size();
      continue;
    }
    auto spool = spoolOf(file.bytes_.View(), dir);
    if (!spool) {
      return std::unexpected(spool.error());
    }
    if (auto closed = spool->CloseWrite(); !closed) {
      return closed;
    }
    file.bytes_.Clear();
    file.spool_ = std::move(*spool);
  }
  return {};
}

// --- entry points ---

std::expected<std::string, std::string> MultipartBoundary(std::string_view contentType) {
  auto params = parseParams(contentType);
  if (!params) {
    return std::unexpected("malformed Content-Type: " + params.error());
  }
  if (params->type != "multipart/form-data") {
    return std::unexpected("request is not multipart/form-data");
  }
  const std::string* boundary = params->find("boundary");
  if (boundary == nullptr) {
    return std::unexpected("multipart boundary missing from Content-Type");
  }
  if (boundary->empty() || boundary->size() > kMaxBoundary) {
    return std::unexpected("multipart boundary must be 1 to 70 characters");
  }
  return *boundary;
}

std::expected<MultipartForm, std::string> ParseMultipartForm(std::string_view contentType,
                                                             std::string_view body,
                                                             const MultipartLimits& limits) {
  auto parser = MultipartParser::ForContentType(contentType, limits);
  if (!parser) {
    return std::unexpected(parser.error());
  }
  if (auto fed = parser->Feed(body); !fed) {
    return std::unexpected(fed.error());
  }
  return parser->Finish();
}

}  // namespace platform::http
