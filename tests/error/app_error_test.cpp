/*
 * Pins the texts that AppError produces: the kind, the message, the JSON form and the debug form.
 * Each error comes from a factory function, so no real I/O has to fail. The I/O cases expect the
 * system's own error texts and numbers, so they hold only where ENOENT is 2 and EACCES is 13 with
 * these wordings.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error/app_error.hpp"

namespace vorn {
namespace {

TEST(AppError, DisplayTextsAndKindsFollowTheTable) {
    struct Case {
        AppError error;
        std::string kind;
        std::string message;
    };
    // An empty API message still leaves the colon and space after the status.
    const Case cases[] = {
        {AppError::network("x"), "network", "network error: x"},
        {AppError::api(404, "not found"), "api", "API error (404): not found"},
        {AppError::api(500, ""), "api", "API error (500): "},
        {AppError::unauthorized(), "unauthorized", "unauthorized"},
        {AppError::db("d"), "db", "db error: d"},
        {AppError::vault("v"), "vault", "token vault error: v"},
        {AppError::bad_input("b"), "bad_input", "bad input: b"},
        {AppError::internal("db not initialized"), "internal", "internal: db not initialized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind_name(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        // The expected JSON is joined without escaping, so a case added here must not need any.
        EXPECT_EQ(c.error.serialize(),
                  "{\"kind\":\"" + c.kind + "\",\"message\":\"" + c.message + "\"}");
    }
}

TEST(AppError, IoTextCarriesTheSystemMessageAndCode) {
    const AppError error = AppError::io_errno(ENOENT);
    EXPECT_EQ(error.message(), "I/O error: No such file or directory (os error 2)");
    // The x delimiter is needed because the text itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(error.serialize(),
              R"x({"kind":"io","message":"I/O error: No such file or directory (os error 2)"})x");
    EXPECT_EQ(error.debug(),
              R"x(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))x");
}

TEST(AppError, AFailedCallNamesItselfAndItsFilesBeforeTheSystemsText) {
    // The call and its files appear together in message() and debug(), call_failure() keeps the
    // call but drops the files, and system_text() drops both.
    const AppError error = AppError::io_call("rename", "/a/b to /a/c", EACCES);
    EXPECT_EQ(error.message(), "I/O error: rename /a/b to /a/c: Permission denied (os error 13)");
    EXPECT_EQ(error.os_code(), EACCES);
    EXPECT_EQ(error.system_text(), "Permission denied (os error 13)");
    EXPECT_EQ(error.call_failure(), "rename: Permission denied (os error 13)");
    EXPECT_EQ(
        error.debug(),
        R"x(Io(Os { code: 13, kind: PermissionDenied, message: "rename /a/b to /a/c: Permission denied" }))x");
    // Without a call, the text is the system's alone; an error of our own keeps its words.
    EXPECT_EQ(AppError::io_errno(EACCES).call_failure(), "Permission denied (os error 13)");
    EXPECT_EQ(AppError::io_message("the archive is cut short").call_failure(),
              "the archive is cut short");
}

TEST(AppError, DebugFormNamesTheVariant) {
    EXPECT_EQ(AppError::vault("session parse: x").debug(), R"x(Vault("session parse: x"))x");
    // The quote inside the message comes out escaped in the debug form.
    EXPECT_EQ(AppError::api(401, "a\"b").debug(), R"x(Api { status: 401, message: "a\"b" })x");
    EXPECT_EQ(AppError::unauthorized().debug(), "Unauthorized");
}

}  // namespace
}  // namespace vorn
