// Tests of protocol/message_reader.
#include <gtest/gtest.h>
