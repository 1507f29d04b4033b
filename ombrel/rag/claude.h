// The streamed research answer from the language model.
//
// stream_research_answer sends the question with the numbered source context
// (one user message, the answer system prompt, max_tokens 2000, streamed)
// and hands on each text piece as it arrives. The answer cites sources
// inline as [N] or [N, M] and ends with a <locators> block of "N: phrase"
// lines. Each call builds its own client; blocking; any thread.

#ifndef OMBREL_RAG_CLAUDE_H_
#define OMBREL_RAG_CLAUDE_H_

#include <functional>
#include <string>
#include <string_view>

#include "ombrel/rag/model_client.h"

namespace ombrel::rag {

inline constexpr int kAnswerMaxTokens = 2000;
// A long answer may pause between pieces; this bounds connecting and each
// wait for data.
inline constexpr double kAnswerTimeoutSeconds = 120;

// _SYSTEM_PROMPT: the answer rules given to the model.
extern const char* const kAnswerSystemPrompt;

// The user message: "Sources:", a blank line, the context, a blank line,
// "Question: " and the question.
std::string answer_user_message(std::string_view question, std::string_view context);

// The whole request of an answer, with `api_key`.
ModelRequest answer_request(std::string_view question, std::string_view context,
                            const std::string& api_key);

// Streams the answer to `question` grounded in `context`, handing each text
// piece to `on_piece` in arrival order. Throws ModelError on a missing key
// (kMissingKeyMessage; no request is made, no other place is searched), a
// refused or failed request, a time-out, or an error in the middle of the
// stream; pieces handed on before a failure stay handed on. An exception
// thrown by `on_piece` stops the answer and is passed on.
void stream_research_answer(const std::string& question, const std::string& context,
                            const std::function<void(std::string_view)>& on_piece);

}  // namespace ombrel::rag

#endif  // OMBREL_RAG_CLAUDE_H_
