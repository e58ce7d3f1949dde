#include "kiv/security/security_error.hpp"

#include <gtest/gtest.h>

namespace kiv::security {
namespace {

TEST(SecurityError, TextAndKindOfEveryVariant) {
    struct Case {
        SecurityError error;
        std::string text;
        const kiv::ErrorKind* kind;
    };
    const std::vector<Case> cases = {
        {SecurityError::code_mismatch(), "pairing code did not match", &code_mismatch_kind},
        {SecurityError::pairing("message has the wrong length"), "pairing failed: message has the wrong length",
         &pairing_kind},
        {SecurityError::certificate("Invalid CSR signature"), "certificate error: Invalid CSR signature",
         &certificate_kind},
        {SecurityError::tls("no certificate"), "TLS setup error: no certificate", &tls_kind},
        {SecurityError::custom("certificate: no items found"), "certificate: no items found", &custom_kind},
        {SecurityError::file_from_errno(ENOENT), "file error: No such file or directory", &file_kind},
        {SecurityError::file_from_errno(EACCES), "file error: Permission denied", &file_kind},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(&c.error.kind(), c.kind) << c.text;
        // Converted, it is the innermost cause and keeps its kind under
        // whatever context a caller adds.
        const kiv::Error chained = c.error.to_error().context("could not open the hub");
        EXPECT_EQ(chained.full_text(), "could not open the hub: " + c.text);
        EXPECT_EQ(chained.root_message(), c.text);
        EXPECT_TRUE(chained.has_kind(*c.kind)) << c.text;
        for (const auto* other : {&code_mismatch_kind, &pairing_kind, &certificate_kind, &tls_kind, &custom_kind,
                                  &file_kind})
            if (other != c.kind) {
                EXPECT_FALSE(chained.has_kind(*other)) << c.text << " has " << other->name;
            }
    }
}

TEST(SecurityError, FailGivesAResultWithTheKind) {
    const kiv::Result<int> result = fail(SecurityError::code_mismatch());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().has_kind(code_mismatch_kind));
}

}  // namespace
}  // namespace kiv::security
