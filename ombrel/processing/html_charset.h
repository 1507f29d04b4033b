// Decoding an HTML file's bytes into the UTF-8 text that cleaning and
// extraction read.
//
// Files are UTF-8, or say what they are by a byte-order mark (UTF-16 among
// them). Word's "Web page" exports of Bengali and Kannada texts are not:
// they are windows-1252 bytes (curly quotes 0x91 to 0x94 among them, the
// Indic letters as character references) and say so in a meta element. Such
// a file is decoded with the charset it declares; a file that is valid UTF-8
// is read as UTF-8 whatever it declares. Pure functions; any thread may call
// them.

#ifndef OMBREL_PROCESSING_HTML_CHARSET_H_
#define OMBREL_PROCESSING_HTML_CHARSET_H_

#include <string>
#include <string_view>

namespace ombrel {

// The charset label that the first meta element of `bytes` holding one
// declares, as `<meta charset=...>` or in a content value ("text/html;
// charset=..."), in ASCII lower case; empty when none does. Only the head is
// looked at: the scan stops at the first "<body" or "</head".
std::string declared_html_charset(std::string_view bytes);

// The text of an HTML file's bytes, as a browser decodes them: by a
// byte-order mark when the bytes open with one (UTF-8, UTF-16LE or
// UTF-16BE; the mark itself is dropped and whatever the file declares is
// ignored); else the bytes themselves when they are valid UTF-8; else
// decoded with the declared charset when there is one that the converters
// know; else read as UTF-8. Bytes a charset does not define, an odd last
// byte of UTF-16 and unpaired surrogates become U+FFFD. The labels
// iso-8859-1 and us-ascii read as windows-1252, as browsers read them.
// Takes the bytes by value: valid UTF-8 is returned in the same buffer.
std::string decode_html_file_bytes(std::string bytes);

}  // namespace ombrel

#endif  // OMBREL_PROCESSING_HTML_CHARSET_H_
