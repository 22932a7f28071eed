// Tests of protocol/value_text.
#include <gtest/gtest.h>
