list(APPEND ACCOUNTI_SOURCES
  src/ListMarshaller.cpp
  src/PossibleValues.cpp
  src/RecordMarshaller.cpp
  src/SettingItem.cpp
  src/accounti_toString.cpp)
