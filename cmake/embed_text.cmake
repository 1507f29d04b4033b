# Writes OUTPUT: a C++ source that defines the character array NAME (in
# namespace ombrel::service) holding the text of INPUT, so the text is part of
# the built program. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P
file(READ "${INPUT}" text)
string(FIND "${text}" ")ombrel_embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; edit that file instead.\n"
  "namespace ombrel::service {\n"
  "extern const char ${NAME}[];\n"
  "const char ${NAME}[] = R\"ombrel_embed(${text})ombrel_embed\";\n"
  "}  // namespace ombrel::service\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
