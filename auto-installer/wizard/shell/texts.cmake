# The wizard's languages and localized texts (linked into the app by the shell).
add_library(wizard_texts STATIC ${CMAKE_CURRENT_LIST_DIR}/LocalizedTexts.cpp)
target_include_directories(wizard_texts PUBLIC ${CMAKE_SOURCE_DIR}/auto-installer/wizard)
# The tables are UTF-8 source compiled into UTF-16 wide literals.
target_compile_options(wizard_texts PRIVATE -finput-charset=UTF-8 -fwide-exec-charset=UTF-16LE)
