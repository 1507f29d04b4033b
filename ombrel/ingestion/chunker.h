// Text chunking: cuts a document's plain text into overlapping passages,
// each of which becomes one chunk row and one vector-index point.
//
// Sizes are given in tokens, as callers think of them, and the text is cut
// by characters (code points) with windows of four characters per token:
// the defaults give windows of 1600 characters that overlap by 200. A window
// ends early at its last space when that space lies more than the overlap
// after the window's start; no other boundary (line, sentence, paragraph)
// counts. Pure functions over values; any thread may call them.

#ifndef OMBREL_INGESTION_CHUNKER_H_
#define OMBREL_INGESTION_CHUNKER_H_

#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

inline constexpr int kChunkSize = 400;     // tokens per passage
inline constexpr int kChunkOverlap = 50;   // tokens shared by neighbours
inline constexpr int kCharsPerToken = 4;

// The passages of `text` in text order, numbered from 0 by the caller
// (`chunk_index`). Each is non-empty and has no leading or trailing
// whitespace. Before cutting, runs of spaces and tabs become one space and
// runs of three or more line feeds become two. Empty for an empty or blank
// text. Ill-formed UTF-8 is read as U+FFFD. A `chunk_size` below 1 counts
// as 1 and an `overlap` outside [0, chunk_size) is clamped into it, so the
// cut always moves forward.
std::vector<std::string> chunk_text(std::string_view text, int chunk_size = kChunkSize,
                                    int overlap = kChunkOverlap);

}  // namespace ombrel

#endif  // OMBREL_INGESTION_CHUNKER_H_
