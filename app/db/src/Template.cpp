/*
 * Returns a reader of the user data template resource that gives nullopt when it is absent; it
 * holds module by reference, so module must outlive it.
 */
#include "appdb/Template.h"

#include "platform/resources.h"

namespace appdb {

std::function<std::optional<std::string>()> userDataTemplate(
    const platform::ResourceModule& module) {
    return [&module]() -> std::optional<std::string> {
        auto bytes = module.Read(kUserDataResource);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    };
}

}  // namespace appdb
