# Module a includes a header of module b without declaring it.
set(TW_MODULES a b)
set(TW_FOLDER_a a)
set(TW_FOLDER_b b)
set(TW_DEPENDS_a "")
set(TW_DEPENDS_b "")
