# The interfaces (proxies, stubs, reference marshallers, method ids, the call describer's
# tables, the connector) are generated from accounti.idl; these are the hand-written units they
# run on.
list(APPEND ACCOUNTI_SOURCES
  src/CallText.cpp
  src/ModuleCallDescriber.cpp)
