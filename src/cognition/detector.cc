// Placeholder until this analysis lands.
