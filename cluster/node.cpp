/*
 * Joins the cluster and gives the membership to one link that serves as both directory and router;
 * the calls must come in that order: join, link, then directory or router.
 */
#include "cluster/node.h"

#include "cluster/link.h"
#include "cluster/membership.h"
#include "platform/settings.h"
#include "store/store.h"

namespace cluster {

std::unique_ptr<Node> Node::join(const platform::Settings &settings)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Node> node(new Node);
    node->m_membership = std::make_unique<Membership>(Membership::Settings {
            settings.cluster.toUtf8(), settings.node(), settings.clusterLease,
            settings.clusterSweep, settings.clusterTimeout});
    try {
        platform::waitHere(node->m_membership->join());
    } catch (const store::Failure &failure) {
        throw store::StartupError(std::string("cluster database: ") + failure.what());
    }
    return node;
}

// Defined here because unique_ptr needs Link and Membership complete to delete them; the link,
// declared last, goes before the membership it refers to.
Node::~Node() = default;

void Node::link(Here &here)
{
    m_link = std::make_unique<Link>(*m_membership, here);
    m_link->start();
}

void Node::follow(const platform::Settings &settings)
{
    m_membership->follow(settings.clusterLease, settings.clusterSweep);
}

Directory &Node::directory()
{
    // Null until link() has run, so neither this nor router() may be called before it.
    return *m_link;
}

Router &Node::router()
{
    return *m_link;
}

void Node::leave()
{
    try {
        platform::waitHere(m_membership->leave());
    } catch (const store::Failure &) {
        // Gone with the database: the others sweep this server when its lease runs out.
    }
}

} // namespace cluster
