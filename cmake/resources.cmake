# Built-in resources, embedded from resources/ at build time.
tw_module(resources SOURCES src/resources.cpp)
