// Sets or removes environment variables for one scope of a test and puts back what was
// there before, so that a test of $ZOR_ADDRESS or $XDG_RUNTIME_DIR leaves the process as it
// found it for the tests after it.
#ifndef ZOR_TESTS_SUPPORT_SCOPED_ENV_H
#define ZOR_TESTS_SUPPORT_SCOPED_ENV_H

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zor::test {

class scoped_env {
   public:
    scoped_env() = default;
    ~scoped_env() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

    // value nullopt removes the variable.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

   private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace zor::test

#endif
