// RTF import through pandoc, or through the plain converter without it.

#include "ombrel/processing/rtf_pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ombrel/core/subprocess.h"
#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_clean.h"
#include "ombrel/processing/rtf_fallback.h"
#include "ombrel/processing/rtf_legacy_fonts.h"
#include "ombrel/processing/rtf_passes.h"
#include "ombrel/processing/rtf_scan.h"

namespace ombrel {
namespace {

using rtf_scan::is_ascii_digit;
using rtf_scan::is_ascii_letter;
using rtf_scan::word_at;

// Hidden text on (\v not followed by a letter or digit) becomes hidden text
// off, so that pandoc shows what VedaBase exports hide.
std::string unhide_hidden_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'v' &&
        !is_ascii_letter(s[i + 2]) && !is_ascii_digit(s[i + 2])) {
      out += "\\v0";
      i += 2;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// End of the stretch item at `p` (a control word or one blank), or npos.
std::size_t stretch_item_end(std::string_view s, std::size_t p) {
  char c = s[p];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return p + 1;
  return rtf_scan::control_word_end(s, p);
}

// A paragraph with nothing but control words and blanks between \pard and
// \par gets a zero-width space, so that pandoc keeps it as a paragraph.
std::string mark_empty_paragraphs(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 256);
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = s.find("\\pard", pos)) != std::string_view::npos) {
    if (!word_at(s, pos, "\\pard")) {
      pos += 1;
      continue;
    }
    std::size_t p = pos + 5;
    std::size_t insert_at = std::string_view::npos;
    while (p < s.size()) {
      if (word_at(s, p, "\\par")) {
        insert_at = p;
        break;
      }
      std::size_t end = stretch_item_end(s, p);
      if (end == std::string_view::npos) break;
      p = end;
    }
    if (insert_at == std::string_view::npos) {
      // Every later \pard up to p starts an item of this same stretch and
      // fails at p too: go on from there, so the scan stays linear.
      pos = p > pos + 5 ? p : pos + 1;
      continue;
    }
    out.append(s.substr(copied, insert_at - copied));
    out += "\\u8203?";
    copied = insert_at;
    pos = insert_at + 4;
  }
  out.append(s.substr(copied));
  return out;
}

std::string escape_apostrophes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'' && (i == 0 || s[i - 1] != '\\')) {
      out += "\\'27";
    } else {
      out += s[i];
    }
  }
  return out;
}

// \uN? becomes \uN\'3f: pandoc 2.17 drops the character after a "?"
// fallback, but skips a hex fallback correctly.
std::string protect_unicode_fallbacks(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] == '\\') {  // an escaped backslash is text
      out += "\\\\";
      i += 2;
      continue;
    }
    if (s[i + 1] == 'u') {
      std::size_t j = i + 2;
      if (j < s.size() && s[j] == '-') ++j;
      std::size_t digits = j;
      while (j < s.size() && is_ascii_digit(s[j])) ++j;
      if (j > digits && j < s.size() && s[j] == '?') {
        out.append(s.substr(i, j - i));
        out += "\\'3f";
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// A temporary file that is removed when this object goes, on every path.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a new file "<dir>/ombrel-rtf-XXXXXX.rtf" (mode 0600) holding
  // `bytes`. Returns false, setting *error, when it cannot.
  bool create(const std::string& dir, std::string_view bytes, std::string* error) {
    std::string name = dir + "/ombrel-rtf-XXXXXX.rtf";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), 4);
    if (fd < 0) {
      *error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
      return false;
    }
    path_.assign(buf.data());
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = "cannot write the temporary file " + path_ + ": " + std::strerror(errno);
        close(fd);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) {
      *error = "cannot write the temporary file " + path_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string temp_folder(const RtfOptions& options) {
  if (!options.temp_dir.empty()) return options.temp_dir;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

bool pandoc_route(const std::string& pandoc, const std::string& path, std::string_view rtf,
                  const RtfOptions& options, std::string* html, std::string* error) {
  const std::string rewritten = preprocess_rtf_for_pandoc(rtf);
  TempFile input;
  if (!input.create(temp_folder(options), rewritten, error)) return false;
  const RtfReadings readings = read_rtf_structure(rtf);

  std::vector<std::string> argv = {pandoc};
  if (options.pandoc_memory_mb > 0) {
    argv.insert(argv.end(), {"+RTS", "-M" + std::to_string(options.pandoc_memory_mb) + "m", "-RTS"});
  }
  argv.insert(argv.end(), {"-f", "rtf", "-t", "html", "--no-highlight", input.path()});
  ProcessOptions run;
  run.timeout = options.pandoc_timeout;
  ProcessResult result = run_process(argv, run);
  if (!result.ok()) {
    // pandoc names the file it read: name the imported file instead.
    *error = "pandoc failed: " + replace_all(describe_failure(result, run), input.path(), path);
    return false;
  }
  *html = clean_html(apply_rtf_passes(to_valid_utf8(result.out), readings));
  return true;
}

}  // namespace

std::string preprocess_rtf_for_pandoc(std::string_view rtf) {
  std::string s = unhide_hidden_text(rtf);
  s = mark_empty_paragraphs(s);
  s = escape_apostrophes(s);
  return protect_unicode_fallbacks(s);
}

bool rtf_fallback_html(std::string_view rtf, std::string* html, std::string* error) {
  std::string text;
  if (!rtf_to_plain_text(rtf, &text, error)) return false;
  *html = plain_text_to_html(text);
  return true;
}

bool rtf_to_clean_html(const std::string& path, std::string* html, std::string* error,
                       const RtfOptions& options) {
  std::string local_error;
  std::string* err = error != nullptr ? error : &local_error;
  std::string rtf;
  if (!read_file_bytes(path, &rtf, err)) return false;
  const std::string search_path =
      options.search_path.empty() ? environment_search_path() : options.search_path;
  const std::string pandoc = find_program("pandoc", search_path);
  std::string out;
  if (!pandoc.empty()) {
    if (!pandoc_route(pandoc, path, rtf, options, &out, err)) return false;
  } else {
    std::string working;
    if (!rtf_fallback_html(rtf, &working, err)) return false;
    out = clean_html(working);
  }
  *html = std::move(out);
  return true;
}

}  // namespace ombrel
