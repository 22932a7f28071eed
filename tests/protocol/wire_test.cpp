// Tests of protocol/wire.
#include <gtest/gtest.h>
