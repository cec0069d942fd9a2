#include "platform/archive/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/c_deleter.h"

namespace platform::archive {
namespace {

using ArchivePtr = std::unique_ptr<struct archive, CDeleter<archive_write_free>>;
using EntryPtr = std::unique_ptr<struct archive_entry, CDeleter<archive_entry_free>>;

std::string errorOf(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  std::string out(what);
  out += ": ";
  out += text != nullptr ? text : "unknown archive error";
  return out;
}

la_ssize_t writeToSink(struct archive*, void* client, const void* buffer, size_t length) {
  auto* sink = static_cast<ByteSink*>(client);
  if (!sink->Write(std::string_view(static_cast<const char*>(buffer), length))) {
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

// Settings of the stream: Deflate, UTF-8 names, and no blocking of our own, so the library hands
// each piece to the sink as it is made and never pads the end (the sink buffers anyway).
std::expected<void, std::string> configure(struct archive* a) {
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
      archive_write_add_filter_none(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) {
    return std::unexpected(errorOf(a, "zip setup"));
  }
  return {};
}

}  // namespace

struct ZipWriter::Impl {
  ArchivePtr archive;
  bool closed = false;
};

std::expected<std::unique_ptr<ZipWriter>, std::string> ZipWriter::Open(ByteSink& sink) {
  ArchivePtr a(archive_write_new());
  if (!a) return std::unexpected(std::string("zip setup: out of memory"));
  if (auto set = configure(a.get()); !set) return std::unexpected(set.error());
  if (archive_write_open2(a.get(), &sink, nullptr, writeToSink, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(errorOf(a.get(), "zip open"));
  }
  auto impl = std::make_unique<Impl>();
  impl->archive = std::move(a);
  return std::make_unique<ZipWriter>(std::move(impl));
}

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZipWriter::~ZipWriter() {
  if (impl_ && impl_->archive && !impl_->closed) {
    // Freeing an open archive would finish it; a writer given up on must stay cut short.
    archive_write_fail(impl_->archive.get());
  }
}

std::expected<void, std::string> ZipWriter::AddFile(std::string_view name) {
  if (impl_->closed) return std::unexpected(std::string("zip entry: archive already closed"));
  EntryPtr entry(archive_entry_new());
  if (!entry) return std::unexpected(std::string("zip entry: out of memory"));
  archive_entry_set_pathname_utf8(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // A warning here means the name could not be stored as given: not an entry to keep.
  if (archive_write_header(impl_->archive.get(), entry.get()) != ARCHIVE_OK) {
    return std::unexpected(errorOf(impl_->archive.get(), "zip entry " + std::string(name)));
  }
  return {};
}

std::expected<void, std::string> ZipWriter::Write(std::string_view bytes) {
  if (impl_->closed) return std::unexpected(std::string("zip data: archive already closed"));
  while (!bytes.empty()) {
    const la_ssize_t n = archive_write_data(impl_->archive.get(), bytes.data(), bytes.size());
    if (n <= 0) return std::unexpected(errorOf(impl_->archive.get(), "zip data"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> ZipWriter::Close() {
  if (impl_->closed) return std::unexpected(std::string("zip close: archive already closed"));
  impl_->closed = true;
  if (archive_write_close(impl_->archive.get()) != ARCHIVE_OK) {
    return std::unexpected(errorOf(impl_->archive.get(), "zip close"));
  }
  return {};
}

}  // namespace platform::archive
