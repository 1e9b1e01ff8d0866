set(_texts_src ${CMAKE_CURRENT_LIST_DIR})

tavuron_add_test(localized_texts_tests
  SOURCES ${_texts_src}/LocalizedTextsTest.cpp
  LIBS wizard_texts)
target_compile_options(localized_texts_tests PRIVATE -finput-charset=UTF-8)

# The choice made at static initialisation, seen through Wine's real interface
# language: LC_ALL decides what GetUserDefaultUILanguage returns there.
tavuron_add_test(localized_texts_ui_language_tests
  SOURCES ${_texts_src}/LocalizedTextsUiLanguageTest.cpp
  LIBS wizard_texts
  ENV LC_ALL=de_DE.UTF-8 TAVURON_EXPECTED_UI_LANGUAGE=0x0407 TAVURON_EXPECTED_LANGUAGE=de)

# Same program under further interface languages: locale, expected id, expected code.
foreach(_case
    "de_CH.UTF-8|0x0807|de"
    "zh_TW.UTF-8|0x0404|zh-cn"
    "el_GR.UTF-8|0x0408|en"
    "pt_BR.UTF-8|0x0416|pt"
    "nb_NO.UTF-8|0x0414|no")
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _locale)
  list(GET _parts 1 _ui)
  list(GET _parts 2 _code)
  set(_name localized_texts_ui_language_tests_${_locale})
  tavuron_add_test(${_name} PROGRAM localized_texts_ui_language_tests
    ENV LC_ALL=${_locale} TAVURON_EXPECTED_UI_LANGUAGE=${_ui} TAVURON_EXPECTED_LANGUAGE=${_code}
    TIMEOUT 300)
endforeach()
