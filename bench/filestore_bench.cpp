// Moves the same bytes through each file backend and through a plain tool in the same run, and
// prints the best time of each (two alternating rounds) with the ratio backend/tool (below 1.0:
// the backend is faster):
//   local: WriteFile and ReadFile against dd;
//   s3:    WriteFile and ReadFile against curl with a request signed by hand (our signer).
// The peak resident size at the end shows that no file was held in memory.
//
//   filestore_bench [--size-mib N] [--dir DIR] [--local] [--s3]
// S3 runs read OV_TEST_S3_ENDPOINT, OV_TEST_S3_ACCESS_KEY and OV_TEST_S3_SECRET_KEY and use a
// bucket of their own, removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/s3/client.h"
#include "platform/s3/sigv4.h"
#include "shared/filestore/local_file_backend.h"
#include "shared/filestore/s3_file_backend.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

struct Options {
  std::int64_t size = 1024 * kMiB;
  std::string dir;
  bool local = false;
  bool s3 = false;
};

double seconds(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Single quotes around a shell word.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void row(const std::string& what, std::int64_t bytes, double ours, double baseline,
         const std::string& baselineName) {
  const double mib = static_cast<double>(bytes) / kMiB;
  std::printf(
      "%-10s %8.0f MiB  backend %7.3f s (%7.1f MiB/s)  %-5s %7.3f s (%7.1f MiB/s)  ratio %.2f\n",
      what.c_str(), mib, ours, mib / ours, baselineName.c_str(), baseline, mib / baseline,
      ours / baseline);
}

// Deterministic bytes produced block by block: a stream without a file behind it, like an upload.
class PatternReader final : public ByteReader {
 public:
  explicit PatternReader(std::int64_t size) : left_(size), block_(kMiB) {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 131 + 7);
  }
  ReadResult Read(char* buf, std::size_t n) override {
    const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(
        {left_, static_cast<std::int64_t>(n), static_cast<std::int64_t>(block_.size() - at_)}));
    std::memcpy(buf, block_.data() + at_, take);
    at_ = (at_ + take) % block_.size();
    left_ -= static_cast<std::int64_t>(take);
    return take;
  }

 private:
  std::int64_t left_;
  std::vector<char> block_;
  std::size_t at_ = 0;
};

bool drain(ByteReader& in, std::int64_t expected) {
  std::vector<char> buf(kFileCopyBlock);
  std::int64_t total = 0;
  while (true) {
    auto got = in.Read(buf.data(), buf.size());
    if (!got) {
      std::fprintf(stderr, "read failed: %s\n", got.error().c_str());
      return false;
    }
    if (*got == 0) return total == expected;
    total += static_cast<std::int64_t>(*got);
  }
}

bool makeSource(const std::string& path, std::int64_t size) {
  PatternReader gen(size);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> buf(kMiB);
  bool ok = true;
  while (ok) {
    auto got = gen.Read(buf.data(), buf.size());
    if (!got || *got == 0) break;
    ok = ::write(fd, buf.data(), *got) == static_cast<ssize_t>(*got);
  }
  return ::close(fd) == 0 && ok;
}

// The better of two runs of each side, alternating which goes first, with dirty pages flushed
// before every run so that neither pays for the other's writes.
struct Pair {
  double ours = 1e99;
  double baseline = 1e99;
};

bool compare(
    Pair& best, const std::function<bool()>& ours, const std::function<bool()>& baseline,
    const std::function<void()>& reset = [] {}) {
  bool all = true;
  for (int round = 0; round < 2; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (round + side) % 2 == 0;
      reset();
      ::sync();
      bool ok = true;
      const double t = seconds(oursNow ? ours : baseline, ok);
      all &= ok;
      double& slot = oursNow ? best.ours : best.baseline;
      slot = std::min(slot, t);
    }
  }
  return all;
}

bool benchLocal(const Options& o, const std::string& work) {
  const std::string node = work + "/node";
  fs::create_directories(node);
  LocalFileBackend backend(node);
  const std::string count = std::to_string(o.size / kMiB);
  const auto removeOutputs = [&] {
    std::error_code ec;
    for (const char* f : {"node/gen", "node/copy", "dd-gen", "dd-copy"}) {
      fs::remove(work + "/" + f, ec);
    }
  };
  bool all = true;

  // Writing a stream with no file behind it (an upload): both sides copy through user space.
  Pair gen;
  all &= compare(
      gen,
      [&] {
        PatternReader in(o.size);
        return static_cast<bool>(backend.WriteFile("gen", in, o.size));
      },
      [&] {
        return shell("dd if=/dev/zero of=" + quoted(work + "/dd-gen") + " bs=1M count=" + count +
                     " status=none");
      },
      removeOutputs);
  row("write", o.size, gen.ours, gen.baseline, "dd");

  // Writing from an open file (a spooled upload, a move between local nodes).
  const std::string src = work + "/source";
  all &= makeSource(src, o.size);
  Pair file;
  all &= compare(
      file,
      [&] {
        const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        FdReader in(fd, true, src);
        return fd >= 0 && static_cast<bool>(backend.WriteFile("copy", in, o.size));
      },
      [&] {
        return shell("dd if=" + quoted(src) + " of=" + quoted(work + "/dd-copy") +
                     " bs=1M status=none");
      },
      removeOutputs);
  row("copy-file", o.size, file.ours, file.baseline, "dd");

  // Reading the same file back (from the page cache for both).
  {
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    FdReader in(fd, true, src);
    all &= fd >= 0 && static_cast<bool>(backend.WriteFile("copy", in, o.size));
  }
  Pair read;
  all &= compare(
      read,
      [&] {
        auto in = backend.ReadFile("copy");
        return in && drain(**in, o.size);
      },
      [&] { return shell("dd if=" + quoted(node + "/copy") + " of=/dev/null bs=1M status=none"); });
  row("read", o.size, read.ours, read.baseline, "dd");
  return all;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The curl command line of one signed request, the headers made by our signer.
std::string signedCurl(const std::string& method, const std::string& endpoint,
                       const std::string& path, const platform::s3::Credentials& creds,
                       const std::string& extra) {
  const platform::s3::SigningRequest req{
      method, endpoint, path, {}, {}, std::string(platform::s3::kUnsignedPayload)};
  std::string cmd = "curl -sS --fail -o /dev/null -X " + method;
  for (const auto& [name, value] :
       platform::s3::Sign(req, creds, {}, std::chrono::system_clock::now())) {
    cmd += " -H " + quoted(name + ": " + value);
  }
  return cmd + " " + extra + " " + quoted("http://" + endpoint + path);
}

bool benchS3(const Options& o, const std::string& work) {
  const std::string endpoint = env("OV_TEST_S3_ENDPOINT");
  const platform::s3::Credentials creds{env("OV_TEST_S3_ACCESS_KEY"), env("OV_TEST_S3_SECRET_KEY")};
  if (endpoint.empty() || creds.accessKey.empty() || creds.secretKey.empty()) {
    std::fprintf(stderr,
                 "s3: OV_TEST_S3_ENDPOINT, OV_TEST_S3_ACCESS_KEY, OV_TEST_S3_SECRET_KEY unset\n");
    return false;
  }
  const std::string bucket = "ov-bench-" + std::to_string(::getpid());
  auto client = platform::s3::Client::New({endpoint, creds.accessKey, creds.secretKey, false, ""});
  if (!client || !(*client)->MakeBucket(bucket)) {
    std::fprintf(stderr, "s3: cannot create the bench bucket\n");
    return false;
  }
  auto backend =
      NewS3FileBackend({"s3", "bench", creds.accessKey, creds.secretKey, bucket, endpoint, false});
  if (!backend) return false;
  const std::string src = work + "/s3-source";
  bool all = makeSource(src, o.size);

  // Each round puts, gets and removes the object of one side, so the store holds one at a time.
  Pair put;
  Pair get;
  const std::string path = "/" + bucket + "/bench/curl-obj";
  for (int round = 0; round < 2; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (round + side) % 2 == 0;
      bool ok = true;
      double tPut = 0;
      double tGet = 0;
      if (oursNow) {
        tPut = seconds(
            [&] {
              const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
              FdReader in(fd, true, src);
              return fd >= 0 && static_cast<bool>((*backend)->WriteFile("obj", in, o.size));
            },
            ok);
        all &= ok;
        tGet = seconds(
            [&] {
              auto in = (*backend)->ReadFile("obj");
              return in && drain(**in, o.size);
            },
            ok);
        all &= ok;
        all &= static_cast<bool>((*backend)->RemoveFile("obj"));
      } else {
        tPut = seconds(
            [&] { return shell(signedCurl("PUT", endpoint, path, creds, "-T " + quoted(src))); },
            ok);
        all &= ok;
        tGet = seconds([&] { return shell(signedCurl("GET", endpoint, path, creds, "")); }, ok);
        all &= ok;
        all &= static_cast<bool>((*client)->RemoveObject(bucket, "bench/curl-obj"));
      }
      (oursNow ? put.ours : put.baseline) = std::min(oursNow ? put.ours : put.baseline, tPut);
      (oursNow ? get.ours : get.baseline) = std::min(oursNow ? get.ours : get.baseline, tGet);
    }
  }
  row("s3-put", o.size, put.ours, put.baseline, "curl");
  row("s3-get", o.size, get.ours, get.baseline, "curl");

  (void)(*client)->RemoveBucket(bucket);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      o.size = std::atoll(argv[++i]) * kMiB;
    } else if (a == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (a == "--local") {
      o.local = true;
    } else if (a == "--s3") {
      o.s3 = true;
    } else {
      std::fprintf(stderr, "usage: %s [--size-mib N] [--dir DIR] [--local] [--s3]\n", argv[0]);
      return 2;
    }
  }
  if (!o.local && !o.s3) o.local = o.s3 = true;
  if (o.size <= 0) o.size = kMiB;
  std::string tmpl =
      (o.dir.empty() ? fs::temp_directory_path().string() : o.dir) + "/ov-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  bool ok = true;
  if (o.local) ok &= benchLocal(o, tmpl);
  if (o.s3) ok &= benchS3(o, tmpl);
  std::error_code ec;
  fs::remove_all(tmpl, ec);

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident size of the backend process: %ld MiB\n", ru.ru_maxrss / 1024);
  if (!ok) std::fprintf(stderr, "some runs failed\n");
  return ok ? 0 : 1;
}
