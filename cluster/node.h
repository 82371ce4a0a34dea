#pragma once

#include "cluster/directory.h"

#include <memory>

namespace platform {
struct Settings;
}

namespace cluster {

class Link;
class Membership;

// This server as a member of the cluster the settings name: its membership and its link.
class Node
{
public:
    // Joins, waited for on an event loop of its own: before the notification server exists,
    // so that no client is served meanwhile. Throws store::StartupError with one line.
    static std::unique_ptr<Node> join(const platform::Settings &settings);
    ~Node();

    // Links the notification server, which reads who is online elsewhere in the background;
    // what it says meanwhile waits for that.
    void link(Here &here);

    // The lease and sweep of the settings as reloaded.
    void follow(const platform::Settings &settings);

    Directory &directory();
    Router &router();
    // Leaves the cluster at once: the others tell this server's users' watchers.
    void leave();

private:
    Node() = default;
    std::unique_ptr<Membership> m_membership;
    std::unique_ptr<Link> m_link;
};

} // namespace cluster
