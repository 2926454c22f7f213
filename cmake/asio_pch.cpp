// The translation unit that builds the shared Asio precompiled header.
