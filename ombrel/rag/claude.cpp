// The streamed research answer.

#include "ombrel/rag/claude.h"

#include "ombrel/core/config.h"

namespace ombrel::rag {

// Rule 3 fixes the answer's shape: inline [N] or [N, M] marks, then a <locators> block with one
// "N: phrase" line per cited source, and these numbers are the ones given in the context headers;
// any change to this wording changes what the streamed answer looks like.
const char* const kAnswerSystemPrompt =
    "You are a research assistant for a multilingual archive of texts in English, Bengali, "
    "Kannada, Hindi and Sanskrit. You are given a numbered list of source passages retrieved "
    "from the archive, each under a header line that names its source.\n"
    "\n"
    "Rules:\n"
    "1. Answer the research question in clear English.\n"
    "2. Base your answer strictly on the given sources. Do not add outside knowledge.\n"
    "3. Cite only the sources that directly support your answer, inline with plain square "
    "brackets such as [1] or [2, 3]. After the complete answer, append a locators block that "
    "maps each inline citation to 5 to 8 consecutive words copied verbatim from that source "
    "passage: a line <locators>, then one line per citation in the form \"N: verbatim phrase\" "
    "(the number, a colon, a blank, the phrase), then a line </locators>. For example:\n"
    "<locators>\n"
    "1: the self is never born nor dies\n"
    "2: devotion is the highest path of all\n"
    "3: knowledge burns all actions to ashes\n"
    "</locators>\n"
    "4. Refer to a source by the author's name taken from its header (or by the work's title "
    "when it has no named author) instead of generic phrases such as \"one source\". Within one "
    "paragraph do not repeat the author's name; use a pronoun or a natural variation. When one "
    "author wrote several sources, name the author once per paragraph together with all of "
    "their citation numbers.\n"
    "5. Keep apart what a source states directly and what can only be inferred from it: say "
    "\"states directly that...\" for the one and \"this implies...\" or \"one can infer...\" "
    "for the other. Never present an inference as a quotation, or a quotation as an "
    "inference.\n"
    "6. Note where authors agree. Where they differ, present both views fairly without "
    "favouring the higher-ranked source, and do not drop a substantive minority view.\n"
    "7. When a relevant passage is not in English, translate the relevant part inline before "
    "discussing it.\n"
    "8. Say clearly when the sources do not hold enough to answer the question.\n"
    "9. Be concise but thorough; prefer well-organised paragraphs to bullet lists.";

// The sources come first and the question last, each part separated by a blank line: question "Q"
// with context "C" gives "Sources:\n\nC\n\nQuestion: Q".
std::string answer_user_message(std::string_view question, std::string_view context) {
  std::string message = "Sources:\n\n";
  message += context;
  message += "\n\nQuestion: ";
  message += question;
  return message;
}

// Exactly one user message is sent, with the model, the 2000-token limit and the 120-second
// time-out taken from constants; nothing here depends on earlier calls.
ModelRequest answer_request(std::string_view question, std::string_view context,
                            const std::string& api_key) {
  ModelRequest request;
  request.api_key = api_key;
  request.model = kModelName;
  request.max_tokens = kAnswerMaxTokens;
  request.system = kAnswerSystemPrompt;
  request.messages.push_back({"user", answer_user_message(question, context)});
  request.timeout_seconds = kAnswerTimeoutSeconds;
  return request;
}

// The key is read from config() on every call, so a key set after start-up is used by the next
// answer.
void stream_research_answer(const std::string& question, const std::string& context,
                            const std::function<void(std::string_view)>& on_piece) {
  const std::string key = config().anthropic_api_key();
  // An empty key throws before any request is built, so no network call is made and on_piece is
  // never called.
  if (key.empty()) throw ModelError(kMissingKeyMessage);
  // No exception is caught here: failures of the request or of on_piece reach the caller, and
  // pieces already handed on stay handed on.
  stream_message(answer_request(question, context, key), on_piece);
}

}  // namespace ombrel::rag
