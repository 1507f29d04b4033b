// RTF import: turns an RTF file into the clean HTML document that is stored
// and shown (html_clean.h).
//
// Two routes. When a program called pandoc is on the search path, the file's
// Latin-1 text is pre-processed (hidden text shown, empty paragraphs kept,
// apostrophes escaped, \uN? fallbacks written as \'3f), written to a
// temporary ".rtf" file of its own and converted by pandoc, run with an
// argument vector, a wall-clock time-out and a memory cap; the temporary
// file is removed on every path, a time-out included. The passes of
// rtf_passes.h then repair pandoc's HTML with what the readers of
// rtf_legacy_fonts.h find in the RTF itself. Without pandoc, the fallback
// route (rtf_fallback.h) keeps text and paragraphs only. A failing pandoc
// run fails the call; it never falls back.
//
// Both routes read the file byte for byte as Latin-1. No state is kept
// between calls; any number of threads may convert at once.

#ifndef OMBREL_PROCESSING_RTF_PIPELINE_H_
#define OMBREL_PROCESSING_RTF_PIPELINE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "ombrel/core/file_read.h"  // read_file_bytes

namespace ombrel {

struct RtfOptions {
  // Where pandoc is looked for (':'-separated); empty: the process's PATH.
  std::string search_path;
  // Folder of the temporary file; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  // Wall-clock limit of one pandoc run. pandoc 2.17 needs 12-15 s for 5 MB.
  std::chrono::milliseconds pandoc_timeout{std::chrono::seconds(300)};
  // Heap limit of one pandoc run in MiB (pandoc's +RTS -M); 0: none. A 5 MB
  // file needs about 1 GB.
  int pandoc_memory_mb = 3072;
};

// Sets *html to the clean HTML document of the RTF file at `path`. Returns
// false, leaving *html unchanged and setting *error (when not null) to a
// message, when the file cannot be read, pandoc fails or times out, or (on
// the fallback route) the file is not RTF. No partial result is returned.
bool rtf_to_clean_html(const std::string& path, std::string* html, std::string* error = nullptr,
                       const RtfOptions& options = RtfOptions());

// The pandoc route's rewrites of the file's Latin-1 text, in order: every
// \v followed by a character that is neither an ASCII letter nor a digit
// becomes \v0; an empty paragraph (\pard, then only control words and
// blanks, then \par) gets \u8203? before its \par; every ' not preceded by a
// backslash becomes \'27; every \uN? becomes \uN\'3f (pandoc 2.17 drops the
// character after a "?" fallback).
std::string preprocess_rtf_for_pandoc(std::string_view rtf);

// The fallback route on the bytes of an RTF file: the working HTML before
// cleaning. Returns false, setting *error, when `rtf` is not RTF.
bool rtf_fallback_html(std::string_view rtf, std::string* html, std::string* error);

}  // namespace ombrel

#endif  // OMBREL_PROCESSING_RTF_PIPELINE_H_
