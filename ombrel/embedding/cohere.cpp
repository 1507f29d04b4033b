// Embeddings through the worker, in sequential batches.

#include "ombrel/embedding/cohere.h"

#include <algorithm>

#include "ombrel/core/config.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/log.h"
#include "ombrel/core/worker_request.h"

namespace ombrel {

// The list is read through a TextAt that indexes it by reference, so both overloads send the same
// batches and no copy of the texts is made up front.
std::vector<Embedding> embed_texts(const std::vector<std::string>& texts,
                                   const std::string& input_type) {
  return embed_texts(
      texts.size(), [&texts](std::size_t i) { return texts[i]; }, input_type);
}

std::vector<Embedding> embed_texts(std::size_t count, const TextAt& text_at,
                                   const std::string& input_type) {
  std::vector<Embedding> out;
  // An empty count returns before the worker_url check, so an empty input succeeds even with no
  // worker configured.
  if (count == 0) return out;
  if (config().worker_url().empty()) {
    throw OutsideCallError(OutsideError::kRefusedUrl, 0,
                           "OMBREL_WORKER_URL must be set to use embeddings.");
  }
  // Ceiling division: 200 texts give 3 batches of 96, 96 and 8.
  size_t batches = (count + kEmbedBatchSize - 1) / kEmbedBatchSize;
  out.reserve(count);
  for (size_t b = 0; b < batches; ++b) {
    size_t begin = b * kEmbedBatchSize;
    size_t end = std::min(count, begin + kEmbedBatchSize);
    std::string label = "embed batch " + std::to_string(b + 1) + "/" + std::to_string(batches);
    log_info(kLogEmbeddings, label + " (" + std::to_string(end - begin) + " texts)");
    double start = monotonic_seconds();
    try {
      Json batch = Json::array();
      // text_at is called only for this batch's places, so the texts of one batch at most are held
      // at a time.
      for (size_t i = begin; i < end; ++i) batch.push_back(text_at(i));
      Json body = {{"texts", std::move(batch)}, {"input_type", input_type}};
      Json reply = worker_post("/embed", body, WorkerWrite::kNo, kEmbedTimeoutSeconds);
      const Json& vectors = reply_member(reply, "embeddings", "POST /embed");
      // One vector per text: a short or long list would pair texts with
      // the wrong vectors.
      if (!vectors.is_array() || vectors.size() != end - begin) {
        // The status is 200 because the call itself succeeded; only the reply's shape is wrong.
        throw OutsideCallError(OutsideError::kBadReply, 200,
                               "POST /embed failed: \"embeddings\" is not one vector per text");
      }
      for (const Json& v : vectors) {
        try {
          // A vector that cannot convert to a list of doubles raises Json::exception, which is
          // turned into kBadReply.
          out.push_back(v.get<Embedding>());
        } catch (const Json::exception&) {
          throw OutsideCallError(OutsideError::kBadReply, 200,
                                 "POST /embed failed: a vector is not a list of numbers");
        }
      }
    } catch (const std::exception& e) {
      // Logs the failed batch and its elapsed time, then rethrows the same exception; the vectors
      // already in `out` are lost with it.
      log_error(kLogEmbeddings,
                label + " FAILED after " + one_decimal(seconds_since(start)) + "s\n" + e.what());
      throw;
    }
    log_info(kLogEmbeddings, label + " done (" + one_decimal(seconds_since(start)) + "s)");
  }
  return out;
}

}  // namespace ombrel
