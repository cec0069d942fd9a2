// HTML mail templates: mustache files read from a directory on every call, values escaped for
// HTML on insertion, other files of the set available as partials under their file names, and
// named helper functions used as sections: {{#getDate}}{{Message.Created}}{{/getDate}} renders
// the section in the current context, hands the text to the function and inserts its result,
// escaped.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvalis::ovmail {

class TemplateData {
 public:
  using Function = std::function<std::string(const std::string& argument)>;

  TemplateData& Set(std::string key, std::string text);
  TemplateData& Set(std::string key, TemplateData object);
  TemplateData& SetFunction(std::string key, Function fn);

  using Value = std::variant<std::string, std::shared_ptr<const TemplateData>, Function>;
  const std::vector<std::pair<std::string, Value>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// Renders files[0] of `dir` with the data; every other file of the list is a partial named by
// its file name. A file that cannot be read or a template that does not parse is the error.
std::expected<std::string, std::string> RenderTemplateSet(const std::string& dir,
                                                          const std::vector<std::string>& files,
                                                          const TemplateData& data);

}  // namespace orvalis::ovmail
