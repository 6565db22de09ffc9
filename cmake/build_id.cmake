# Writes OUT: this build's identity, new each time the sources change, for the program and its desktop module.
string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef random_part)
string(TIMESTAMP now "%Y%m%dT%H%M%SZ" UTC)
file(WRITE "${OUT}.new"
     "// Generated at build time (cmake/build_id.cmake): the identity the program and its desktop module share.\n"
     "#include \"platform/build_id.h\"\n\n"
     "namespace zuvra {\nconst char kBuildId[] = \"${now}-${random_part}\";\n}  // namespace zuvra\n")
file(RENAME "${OUT}.new" "${OUT}")
