// Decoding an HTML file's bytes into the UTF-8 text that cleaning and
// extraction read.
//
// Files are UTF-8. Word's "Web page" exports of Bengali and Kannada texts
// are not: they are windows-1252 bytes (curly quotes 0x91 to 0x94 among
// them, the Indic letters as character references) and say so in a meta
// element. Such a file is decoded with the charset it declares; a file that
// is valid UTF-8 is read as UTF-8 whatever it declares. Pure functions; any
// thread may call them.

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

// The text of an HTML file's bytes: the bytes themselves when they are
// valid UTF-8; otherwise decoded with the declared charset when there is
// one that the converters know (bytes it does not define become U+FFFD);
// otherwise read as UTF-8 with every undecodable byte as U+FFFD. The
// labels iso-8859-1 and us-ascii read as windows-1252, as browsers read them.
std::string decode_html_file_bytes(std::string_view bytes);

}  // namespace ombrel

#endif  // OMBREL_PROCESSING_HTML_CHARSET_H_
