// Tests of protocol/codec.
#include <gtest/gtest.h>
