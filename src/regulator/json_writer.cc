// Placeholder until the snapshot writer lands.
