#include "shared/ovmail/template.h"

#include <fstream>
#include <sstream>

#include <kainjow/mustache.hpp>

namespace orvalis::ovmail {
namespace {

namespace mst = kainjow::mustache;

std::expected<std::string, std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected("template: cannot open " + path);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return std::unexpected("template: cannot read " + path);
  }
  return ss.str();
}

// HTML escaping with numeric references where a named one is unknown to HTML 4, which many
// mail readers still follow (&apos; would show as it stands).
std::string htmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Undoes the escaping that the section's own variable tags applied, so a function sees the
// value itself (its result is escaped again on the way out).
std::string unescape(const std::string& s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (s.compare(i, entity.size(), entity) == 0) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += s[i++];
    }
  }
  return out;
}

mst::data toMustache(const TemplateData& d) {
  mst::data out{mst::data::type::object};
  for (const auto& [key, value] : d.Entries()) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.set(key, *text);
    } else if (const auto* object = std::get_if<std::shared_ptr<const TemplateData>>(&value)) {
      out.set(key, toMustache(**object));
    } else {
      const auto& fn = std::get<TemplateData::Function>(value);
      // The section rendered in the current context is the argument; the result is what the
      // reader sees, so it is escaped here (the library inserts a lambda's result verbatim).
      out.set(key, mst::lambda2{[fn](const std::string& section, const mst::renderer& render) {
                return htmlEscape(fn(unescape(render(section))));
              }});
    }
  }
  return out;
}

}  // namespace

TemplateData& TemplateData::Set(std::string key, std::string text) {
  entries_.emplace_back(std::move(key), std::move(text));
  return *this;
}

TemplateData& TemplateData::Set(std::string key, TemplateData object) {
  entries_.emplace_back(std::move(key), std::make_shared<const TemplateData>(std::move(object)));
  return *this;
}

TemplateData& TemplateData::SetFunction(std::string key, Function fn) {
  entries_.emplace_back(std::move(key), std::move(fn));
  return *this;
}

std::expected<std::string, std::string> RenderTemplateSet(const std::string& dir,
                                                          const std::vector<std::string>& files,
                                                          const TemplateData& data) {
  if (files.empty()) {
    return std::unexpected(std::string("template: no template named"));
  }
  std::vector<std::string> sources;
  for (const std::string& name : files) {
    auto text = readFile(dir + "/" + name);
    if (!text) {
      return std::unexpected(text.error());
    }
    sources.push_back(std::move(*text));
  }
  mst::data root = toMustache(data);
  for (std::size_t i = 1; i < files.size(); ++i) {
    root.set(files[i], mst::partial{[text = sources[i]] { return text; }});
  }
  mst::mustache tmpl{sources.front()};
  tmpl.set_custom_escape(htmlEscape);  // partials and sections inherit it
  if (!tmpl.is_valid()) {
    return std::unexpected("template: " + files.front() + ": " + tmpl.error_message());
  }
  std::string out = tmpl.render(root);
  if (!tmpl.is_valid()) {
    return std::unexpected("template: " + files.front() + ": " + tmpl.error_message());
  }
  return out;
}

}  // namespace orvalis::ovmail
