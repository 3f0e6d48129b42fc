list(APPEND ACCOUNTI_SOURCES
  src/IServerSession.cpp
  src/ServerSessionMarshaller.cpp
  src/ServerSessionProxy.cpp
  src/ServerSessionStub.cpp)
