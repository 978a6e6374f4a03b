// Runs one loopback fake of tests/fakes (a Python 3 script that prints "PORT <n>" first and stops when
// its standard input closes) for the life of the object, and reads a path of it back with libcurl.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "support/child_process.h"
#include "support/python.h"

namespace quarry_test {

class FakeProcess {
  public:
    // `args`: the script's path and its arguments. A fake given "--tls-cert <file>" serves TLS: its
    // endpoint is https, and the reads trust that certificate.
    explicit FakeProcess(const std::vector<std::string> &args) {
        for (size_t i = 1; i + 1 < args.size(); ++i) {
            if (args[i] == "--tls-cert")
                m_certificate = args[i + 1];
        }
        std::vector<std::string> argv = {PythonInterpreter()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!m_process.Start(argv))
            throw std::runtime_error("cannot start python3");
        m_port = m_process.ReadPort();
        if (m_port == 0)
            throw std::runtime_error("the fake " + args.front() + " did not start");
    }
    // Closing its input stops the fake.
    ~FakeProcess() { m_process.Stop(); }
    FakeProcess(const FakeProcess &) = delete;
    FakeProcess &operator=(const FakeProcess &) = delete;

    int Port() const { return m_port; }
    std::string Endpoint() const {
        return (m_certificate.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(m_port);
    }

    // The body of a GET of `path`.
    std::string Get(const std::string &path) const {
        std::string body;
        CURL *curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + path).c_str());
        if (!m_certificate.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, m_certificate.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L); // a fake that stops answering fails the call
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return body;
    }

    // The body of the answer to a POST of `body` to `path` carrying `header` ("Name: value").
    std::string Post(const std::string &path, const std::string &body, const std::string &header) const {
        std::string answer;
        CURL *curl = curl_easy_init();
        curl_slist *headers = curl_slist_append(nullptr, header.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, (Endpoint() + path).c_str());
        if (!m_certificate.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, m_certificate.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L); // a fake that stops answering fails the call
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return answer;
    }

  private:
    static size_t Collect(char *data, size_t size, size_t count, void *target) {
        static_cast<std::string *>(target)->append(data, size * count);
        return size * count;
    }

    ChildProcess m_process;
    int m_port = 0;
    std::string m_certificate; // a fake serving TLS: its certificate
};

} // namespace quarry_test
