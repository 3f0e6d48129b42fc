list(APPEND ACCOUNTI_SOURCES
  src/AccountServiceMarshaller.cpp
  src/AccountServiceProxy.cpp
  src/AccountServiceStub.cpp
  src/ClientSessionMarshaller.cpp
  src/ClientSessionProxy.cpp
  src/ClientSessionStub.cpp
  src/IAccountService.cpp
  src/IClientSession.cpp
  src/IServerSession.cpp
  src/ISettings.cpp
  src/ServerSessionMarshaller.cpp
  src/ServerSessionProxy.cpp
  src/ServerSessionStub.cpp
  src/SettingsMarshaller.cpp
  src/SettingsProxy.cpp
  src/SettingsStub.cpp
  src/accountiConnector.cpp)
