# Warnings, byte-exact string handling, and sanitizers for debug and test builds.
add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual
                    -Werror=return-type)
if(MSNPD_WERROR)
    add_compile_options(-Werror)
endif()

# Every conversion between bytes and text must be spelled out (fromLatin1/toLatin1):
# Qt's implicit conversions are UTF-8 and would mangle bytes >= 0x80.
add_compile_definitions(QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY
                        QT_NO_URL_CAST_FROM_STRING QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)

option(MSNPD_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(MSNPD_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# Fuzzing (scripts/fuzz.sh): our code instrumented for libFuzzer, with both sanitizers; only
# the targets under fuzz/ link libFuzzer's main.
option(MSNPD_FUZZ "Build the libFuzzer targets under fuzz/ (clang)" OFF)
if(MSNPD_FUZZ)
    # Without the function-type check of UBSan: clang 14 cannot emit its prologue data beside
    # the coverage counters of split coroutines ("Cannot represent a difference across
    # sections").
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
