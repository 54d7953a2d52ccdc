#pragma once

// A one-connection listener on 127.0.0.1 that keeps the request's bytes exactly as they came
// over the wire (a parsing server would trim or fold them) and answers with fixed bytes.

#include <string>
#include <thread>

namespace vorn::test {

class WireRecorder {
public:
    explicit WireRecorder(
        std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    ~WireRecorder();
    WireRecorder(const WireRecorder&) = delete;
    WireRecorder& operator=(const WireRecorder&) = delete;

    std::string base_url() const;
    // The request line and headers, up to and including the blank line; waits for them.
    std::string received();

private:
    int listener_ = -1;
    int port_ = 0;
    std::string answer_;
    std::string received_;
    std::thread thread_;
};

}  // namespace vorn::test
