// The language-model request of the research question analysis.

#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "ombrel/rag/model_client.h"
#include "service/research/question_analysis.h"

namespace ombrel::service {
namespace {

// Seconds the analysis may wait for the model (connecting, and each wait
// for data).
constexpr double kAnalysisTimeoutSeconds = 30;

// Config's key, else the ANTHROPIC_API_KEY of the .env beside the database;
// that file is only read, nothing is set from it.
std::string analysis_key() {
  std::string key = config().anthropic_api_key();
  if (!key.empty()) return key;
  const std::string db_path = config().env("OMBREL_DB_PATH");
  if (db_path.empty()) return key;
  const std::string env_path = (std::filesystem::path(db_path).parent_path() / ".env").string();
  std::map<std::string, std::string> values;
  if (!read_env_file(env_path, &values)) return key;
  auto it = values.find("ANTHROPIC_API_KEY");
  if (it == values.end() || it->second.empty()) return key;
  log_info(kLogService, "_extract_fts_name_variants: loaded key from .env fallback");
  return it->second;
}

}  // namespace

QuestionAnalysis _extract_fts_name_variants(const std::string& question) {
  try {
    const std::string key = analysis_key();
    if (key.empty()) {
      log_message(LogLevel::kDebug, kLogService,
                  "_extract_fts_name_variants: no anthropic_api_key available");
      return QuestionAnalysis();
    }
    rag::ModelRequest request;
    request.api_key = key;
    request.max_tokens = kAnalysisMaxTokens;
    request.messages = {{"user", build_analysis_prompt(question)}};
    request.timeout_seconds = kAnalysisTimeoutSeconds;
    const rag::ModelReply reply = rag::create_message(request);
    return parse_analysis_reply(reply.first_text(), reply.stop_reason);
  } catch (const std::exception& e) {
    log_warning(kLogService, std::string("_extract_fts_name_variants failed: ") + e.what());
  } catch (...) {
    log_warning(kLogService, "_extract_fts_name_variants failed: unknown error");
  }
  return QuestionAnalysis();
}

}  // namespace ombrel::service
