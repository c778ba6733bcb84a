# Three modules whose declared dependencies run in a circle.
set(TW_MODULES a b c)
set(TW_FOLDER_a a)
set(TW_FOLDER_b b)
set(TW_FOLDER_c c)
set(TW_DEPENDS_a b)
set(TW_DEPENDS_b c)
set(TW_DEPENDS_c a)
