// The agent's XML metadata for the cluster's fencer.
#pragma once

namespace fence {

/// The metadata document, with the parameters and actions of the agent.
const char *fence_metadata();

}  // namespace fence
