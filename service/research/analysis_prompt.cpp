// The prompt of the research question analysis.

#include <string>
#include <string_view>

#include "service/research/question_analysis.h"

namespace ombrel::service {
namespace {

// The fixed part of the prompt. It ends with "Question: " so the appended question follows on the
// same line. The PROMPT raw-string delimiter lets the text hold quotes and braces unescaped. The
// keys it demands (entities with variants, concepts and role; standalone_concepts; answer_terms)
// are exactly the members read_object reads. Its role words match kRoleSubject, kRoleTopic and
// kRoleContext. If a key or role is renamed here without changing the reader, the reply's member
// is silently ignored, or the role is defaulted to topic. The reader lower-cases terms itself, so
// a reply that breaks the lower-case rule still parses the same way. The reader also strips a ```
// fence if the model adds one, despite the "only the JSON object" line.
constexpr std::string_view kPromptHead = R"PROMPT(You are analysing a research question about an archive of Vaishnava and Sanskrit texts.

Return a JSON object with exactly three keys:

1. "entities": an object. Each key names one specific proper noun of the question (a person, sect, place or text title). Each value is an object with three fields:
   - "variants": every spelling and name variant under which the entity may appear: the name as written in the question; the name with diacritics stripped (ā→a, ī→i, ū→u, ṛ→r, ś→s, ṣ→s, ṇ→n, ṃ→m); common English romanisations; archaic colonial-era British spellings found in 19th and 20th century literature; common misspellings as they occur in texts; other proper names of the same person in other texts. Prefer single-word variants: give a multi-word form run together without blanks, because keyword search cannot use multi-word forms.
   - "concepts": alternative identifying labels, terms a document uses for this entity without naming it. Test each one: "if a document contains this term, is it almost certainly about this entity?" Use hyphens, not underscores, in multi-word terms. Leave it empty for most entities.
   - "role": "subject" (the agent: who speaks, teaches, acts or does), "topic" (the thing the question wants to know about) or "context" (a setting, place, domain or circumstance that scopes the question but need not occur in every relevant document). With a single entity, use "subject" when it is the agent and "topic" when it is a concept to be explained. Both sides of a "difference between X and Y" question are "topic".
   When the question refers to a scripture directly, put the scripture and its abbreviation in "entities" (Bhagavatam gives SB, Gita gives BG).
2. "standalone_concepts": the important non-entity topic words of the question that are subjects in their own right and tied to no entity (specific Sanskrit, theological or philosophical terms). Exclude question-framing words (say, tell, explain, history, meaning, describe, discuss, define) and connecting words. Leave it empty when every concept term is already tied to an entity.
3. "answer_terms": 3 to 5 specific terms (Sanskrit, transliterated or English) likely to stand verbatim in a source document that answers the question. Think from the document's side, not from the words of the question. Give only terms you are confident about; leave it empty when unsure.

Write all values in lower case.

Examples:

Question: What does Prabhupada say about Krishna?
{"entities": {"prabhupada": {"variants": ["prabhupada", "prabhupāda", "bhaktivedanta", "abhaycharanaravinda"], "concepts": ["founder-acarya"], "role": "subject"}, "krishna": {"variants": ["krishna", "kṛṣṇa", "krsna", "krishn", "govinda", "gopala"], "concepts": [], "role": "topic"}}, "standalone_concepts": [], "answer_terms": []}

Question: How does Bhaktivinoda Thakura explain sambandha?
{"entities": {"bhaktivinoda_thakura": {"variants": ["bhaktivinoda", "bhaktivinode", "bhaktivinod", "kedarnath", "kedaranatha"], "concepts": [], "role": "subject"}}, "standalone_concepts": ["sambandha"], "answer_terms": []}

Question: Why did Chaitanya go to Puri and what is the meaning of his ecstasy there?
{"entities": {"chaitanya": {"variants": ["chaitanya", "caitanya", "chaitanyadeva", "gauranga", "nimai", "visvambhara"], "concepts": ["mahaprabhu"], "role": "topic"}, "puri": {"variants": ["puri", "jagannathpuri", "nilachala", "nilacala", "pooree"], "concepts": [], "role": "context"}}, "standalone_concepts": ["ecstasy", "mahabhava"], "answer_terms": ["radha-bhava", "divyonmada", "gambhira"]}

Question: What is the difference between bhakti and jnana?
{"entities": {}, "standalone_concepts": ["bhakti", "jnana"], "answer_terms": ["devotion", "knowledge", "jnana-yoga", "bhakti-yoga"]}

Question: What did Jiva Goswami think of Shankara?
{"entities": {"jiva_goswami": {"variants": ["jiva", "jīva", "jivagosvami", "jivagoswami"], "concepts": [], "role": "subject"}, "shankara": {"variants": ["shankara", "śaṅkara", "sankara", "shankaracharya", "sankaracarya"], "concepts": ["mayavada", "advaita-vedanta", "kevaladvaita"], "role": "topic"}}, "standalone_concepts": [], "answer_terms": []}

Question: What is rasa in the Gaudiya tradition?
{"entities": {"gaudiya": {"variants": ["gaudiya", "gauḍīya", "gaudiyavaishnava", "gaudiyavaisnava", "goudiya"], "concepts": ["chaitanya-sampradaya"], "role": "context"}}, "standalone_concepts": ["rasa"], "answer_terms": ["sthayi-bhava", "vibhava", "anubhava", "sattvika"]}

Return only the JSON object, without explanation.

Question: )PROMPT";

}  // namespace

// Plain concatenation with no escaping or trimming: the question is placed verbatim after the
// head, so the caller trims it first. Example: the question "What is rasa?" yields the whole head
// with "Question: What is rasa?" as the final line. A question that itself contains JSON-like text
// is sent unchanged, and the model sees it as part of the question line.
std::string build_analysis_prompt(std::string_view question) {
  std::string prompt(kPromptHead);
  prompt.append(question);
  return prompt;
}

}  // namespace ombrel::service
