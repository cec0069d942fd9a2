// One HTTP request as handlers see it: method, decoded path and query, headers, cookies, the
// body, the peer's address, the path variables of the matched route, and a slot where middleware
// leaves data for the handler.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http {

class Router;
class StreamedForm;  // multipart.h
class MultipartForm;
class FormFile;
class FormFileTarget;

// Chooses, when a file part outgrows the form's memory, an open file that takes the part's bytes
// instead of a temporary file: given the form's fields so far and the part, a target, or nullptr
// to spool the part as usual. Called on the thread that parses the body.
using FileTargetChooser =
    std::function<std::unique_ptr<FormFileTarget>(const MultipartForm&, const FormFile&)>;
// What a chooser must have done before it can answer for a file part that outgrows the form's
// memory, when that may block (a store read): given the fields so far and the part, the work,
// or none. Called, once per part, on the thread that parses the body, which must not block:
// parsing stops there until the work has run on a request worker, and then the chooser is
// asked.
using FileTargetLookup =
    std::function<std::function<void()>(const MultipartForm&, const FormFile&)>;

// The request body: bytes held in memory (JSON and other small bodies), or a multipart form that
// the connection parsed while the body arrived, which holds no bytes here: read it with
// ParseMultipartForm (multipart.h).
class RequestBody {
 public:
  RequestBody() = default;
  explicit RequestBody(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit RequestBody(std::shared_ptr<StreamedForm> form) : form_(std::move(form)) {}

  // The bytes held; 0 for a streamed form.
  std::uint64_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }
  // The whole body; meant for small bodies such as JSON.
  std::string_view Text() const { return bytes_; }
  // Copies up to out.size() bytes from the offset; returns how many (0 at the end).
  std::size_t ReadAt(std::uint64_t offset, std::span<char> out) const;
  // The streamed form, nullptr for a body held as bytes. Shared by copies of the request; taking
  // the form out of it is what changes it.
  StreamedForm* Form() const { return form_.get(); }

 private:
  std::string bytes_;
  std::shared_ptr<StreamedForm> form_;
};

// Values that middleware hands to the handlers behind it (the session, the current user ...),
// keyed by name and read back with their type.
class Attributes {
 public:
  template <class T>
  void Set(std::string_view key, T value) {
    for (auto& [k, v] : items_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::string(key), std::any(std::move(value)));
  }
  // The value under the key when it is there and holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    for (const auto& [k, v] : items_) {
      if (k == key) {
        return std::any_cast<T>(&v);
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::any>> items_;
};

using Params = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  Request() = default;

  // Builds a request from what a connection read (or a test made up). A target that is not a
  // valid origin- or absolute-form URL, or whose percent escapes are broken, is an error.
  static std::expected<Request, std::string> Make(std::string method, std::string target,
                                                  Headers headers = {}, RequestBody body = {},
                                                  std::string remoteAddr = {});

  const std::string& Method() const { return method_; }
  // The URL path, percent-decoded once ("/a%2Fb" reads "/a/b").
  const std::string& Path() const { return path_; }
  // Replaces the path, for handlers that serve a sub-tree under a prefix they strip.
  void SetPath(std::string path) { path_ = std::move(path); }
  // The request target exactly as sent.
  const std::string& Target() const { return target_; }
  std::string_view RawQuery() const { return rawQuery_; }

  // The first value of a query parameter, decoded ("+" is a space); empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  // The first value of a header, empty when absent; names compare without case.
  std::string_view Header(std::string_view name) const { return headers_.Value(name); }
  const Headers& AllHeaders() const { return headers_; }

  // The value of the first cookie of that name, absent when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;

  const RequestBody& Body() const { return body_; }
  // Replaces the body: the connection reads it after the header that made the request.
  void SetBody(RequestBody body) { body_ = std::move(body); }
  // The peer's address without the port (IPv6 without brackets).
  const std::string& RemoteAddr() const { return remoteAddr_; }

  // A path variable of the matched route ("{id}"), empty when the route has none of that name.
  std::string_view Var(std::string_view name) const;
  const Params& Vars() const { return vars_; }

  Attributes& Attrs() { return attrs_; }
  const Attributes& Attrs() const { return attrs_; }

  // Set by a form route once its middleware admitted the request, before the body is read: where
  // the connection's parser may write the form's large file parts, and the lookup the chooser
  // needs first.
  void SetFileTargets(FileTargetChooser choose, FileTargetLookup lookup = {}) {
    fileTargets_ = std::move(choose);
    fileTargetLookup_ = std::move(lookup);
  }
  const FileTargetChooser& FileTargets() const { return fileTargets_; }
  const FileTargetLookup& FileTargetLookups() const { return fileTargetLookup_; }

 private:
  friend class Router;  // fills vars_

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  Params query_;
  Headers headers_;
  RequestBody body_;
  std::string remoteAddr_;
  Params vars_;
  Attributes attrs_;
  FileTargetChooser fileTargets_;
  FileTargetLookup fileTargetLookup_;
};

}  // namespace platform::http
