/*
 * Turns a setting that is either PEM text or a file path into PEM text held in a SecretText.
 * loadPem chooses the route by looking for the PEM marker, reads the file through readPemFile when
 * there is none, and checks the result of both routes for NUL bytes. It does not parse the text,
 * so whether it holds a usable certificate or key is left to the caller.
 */
#include "core/tls/pem_source.h"

#include <nng/nng.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace pairlink {

namespace {

constexpr std::string_view kPemMarker = "-----BEGIN";

// The NNG code NNG itself gives these errno values, so a file NNG would read
// fails the same way when read here.
std::uint32_t nngCodeOfErrno(int number) {
  switch (number) {
    case ENOENT:
    case ENOTDIR: return NNG_ENOENT;
    case EACCES:
    case EPERM: return NNG_EPERM;
    case ENOMEM: return NNG_ENOMEM;
    case EMFILE:
    case ENFILE: return NNG_ENOFILES;
    case ENAMETOOLONG:
    case EINVAL: return NNG_EINVAL;
    case EINTR: return NNG_EINTR;
    // EIO, 5 on Linux, becomes NNG_ESYSERR + 5, so the system's own number can still be recovered
    // from the code.
    default: return NNG_ESYSERR + static_cast<std::uint32_t>(number);
  }
}

// Closes the descriptor on every return path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<TlsFailure> failure(std::uint32_t code, std::string_view field,
                                    std::string_view what) {
  return std::unexpected(TlsFailure{code, std::string(field) + ": " + std::string(what)});
}

std::expected<SecretText, TlsFailure> readPemFile(const std::string& path, std::string_view field,
                                                  std::string_view quoted) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat refuses it next.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0)
    return failure(nngCodeOfErrno(errno), field, "cannot read " + std::string(quoted));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return failure(nngCodeOfErrno(errno), field, "cannot read " + std::string(quoted));
  }
  // The buffer is sized from st_size, which is the content length only for a regular file.
  if (!S_ISREG(status.st_mode))
    return failure(NNG_EINVAL, field, std::string(quoted) + " is not a regular file");
  if (static_cast<std::size_t>(status.st_size) > kMaxPemFileBytes) {
    return failure(NNG_EINVAL, field, std::string(quoted) + " is larger than 16 MiB");
  }

  // A file that grows after fstat is read only up to the size measured there. An empty one skips
  // the loop and succeeds with empty text.
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // What was read so far may be part of a key; moved into a SecretText, it is wiped on return.
      SecretText wiped(std::move(text));
      return failure(nngCodeOfErrno(errno), field, "cannot read " + std::string(quoted));
    }
    if (got == 0) break;  // the file shrank while being read
    filled += static_cast<std::size_t>(got);
  }
  // Drops the unread zero padding: if 3000 bytes were expected and 2000 came, the 1000 NULs left
  // over would make loadPem refuse the text.
  text.resize(filled);
  return SecretText(std::move(text));
}

}  // namespace

bool holdsPemText(std::string_view value) { return value.find(kPemMarker) != value.npos; }

bool holdsPrivateKey(std::string_view text) {
  constexpr std::string_view kDashes = "-----";
  constexpr std::string_view kKeyLabel = "PRIVATE KEY";
  // Every "-----BEGIN <label>-----" and "-----END <label>-----" line.
  for (std::size_t at = text.find(kDashes); at != text.npos; at = text.find(kDashes, at + 1)) {
    std::string_view rest = text.substr(at + kDashes.size());
    if (rest.starts_with("BEGIN ")) {
      rest.remove_prefix(6);
    } else if (rest.starts_with("END ")) {
      rest.remove_prefix(4);
    } else {
      // The search resumes one character on, so a longer run still matches: with six dashes the
      // first try sees "-BEGIN " and the second "BEGIN ".
      continue;
    }
    const std::size_t labelEnd = rest.find(kDashes);
    if (labelEnd == rest.npos) continue;
    const std::string_view label = rest.substr(0, labelEnd);
    // "-----END RSA PRIVATE KEY-----" leaves the label "RSA PRIVATE KEY". A newline in the label
    // means the closing dashes belong to a later line.
    if (label.ends_with(kKeyLabel) && label.find('\n') == label.npos) return true;
  }
  return false;
}

bool quotablePath(std::string_view value) {
  if (value.size() > kMaxQuotedPathBytes) return false;
  for (const char c : value) {
    // Unsigned, so bytes from 0x80 up do not compare as negative and UTF-8 paths stay quotable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::expected<SecretText, TlsFailure> loadPem(std::string_view source, std::string_view field,
                                              PemQuoting quoting) {
  const bool quote = quoting == PemQuoting::QuotePath && quotablePath(source);
  const std::string_view quoted = quote ? source : "the file it names";
  std::expected<SecretText, TlsFailure> pem = holdsPemText(source)
                                                  ? SecretText(std::string(source))
                                                  : readPemFile(std::string(source), field, quoted);
  if (!pem) return pem;
  // NNG hands PEM on as a C string; a NUL would silently cut it short.
  if (pem->view().find('\0') != std::string::npos) {
    // A file saved as UTF-16 ends here too, as its ASCII characters carry zero bytes.
    return failure(NNG_ECRYPTO, field, "PEM text holds a NUL byte");
  }
  return pem;
}

}  // namespace pairlink
