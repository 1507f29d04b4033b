// Embeddings client: turns texts into vectors through the worker's /embed.
//
// Texts go in consecutive batches of at most 96, one request after another;
// log lines go to the logger "ombrel.cohere". No state between calls; any
// thread.

#ifndef OMBREL_EMBEDDING_COHERE_H_
#define OMBREL_EMBEDDING_COHERE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ombrel {

// A vector as the worker returns it; passed on unchanged, never inspected.
using Embedding = std::vector<double>;

inline constexpr std::size_t kEmbedBatchSize = 96;
inline constexpr double kEmbedTimeoutSeconds = 60;

// One vector per text, in input order. `input_type` is "search_document"
// (indexing) or "search_query" (research questions). No request for an empty
// list. Throws OutsideCallError when worker_url is empty ("OMBREL_WORKER_URL
// must be set to use embeddings."), when a batch fails (the vectors of earlier
// batches are dropped) or when a reply lacks its "embeddings".
std::vector<Embedding> embed_texts(const std::vector<std::string>& texts,
                                   const std::string& input_type = "search_document");

// The same for `count` texts that `text_at` gives by their place, asked for
// one batch at a time: only one batch's texts exist at once. The requests
// are the same as for the list of those texts.
using TextAt = std::function<std::string(std::size_t)>;
std::vector<Embedding> embed_texts(std::size_t count, const TextAt& text_at,
                                   const std::string& input_type);

}  // namespace ombrel

#endif  // OMBREL_EMBEDDING_COHERE_H_
