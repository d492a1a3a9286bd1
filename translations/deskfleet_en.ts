<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>StartPages</name>
    <message>
        <source>:/web/start.html</source>
        <extracomment>The resource file of the start page in this language.</extracomment>
        <translation>:/web/en/start.html</translation>
    </message>
    <message>
        <source>:/web/keys.html</source>
        <extracomment>The resource file of the page of keys and actions in this language.</extracomment>
        <translation>:/web/en/keys.html</translation>
    </message>
    <message>
        <source>:/web/cannot-open.html</source>
        <extracomment>The resource file of the page saying an address cannot be opened, in this language.</extracomment>
        <translation>:/web/en/cannot-open.html</translation>
    </message>
    <message>
        <source>:/web/no-engine.html</source>
        <extracomment>The resource file of the page saying the web engine cannot be loaded, in this language.</extracomment>
        <translation>:/web/en/no-engine.html</translation>
    </message>
</context>
<context>
    <name>TMainTeam</name>
    <message>
        <source>团队：
%1</source>
        <translation>Team:
%1</translation>
    </message>
    <message>
        <source>无法打开团队的本地副本：
%1</source>
        <translation>Cannot open the local copy of the team data:
%1</translation>
    </message>
    <message>
        <source>正在连接</source>
        <translation>connecting</translation>
    </message>
    <message>
        <source>离线</source>
        <translation>offline</translation>
    </message>
    <message>
        <source>服务器响应慢</source>
        <translation>server slow to answer</translation>
    </message>
    <message>
        <source>只读</source>
        <translation>read-only</translation>
    </message>
    <message>
        <source>已上传 %1 项修改</source>
        <translation>%1 changes uploaded</translation>
    </message>
    <message>
        <source>出错：%1</source>
        <translation>error: %1</translation>
    </message>
    <message>
        <source>%1，出错：%2</source>
        <translation>%1, error: %2</translation>
    </message>
    <message>
        <source>%1（%2）</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>还没有输入团队口令，不能保存共享的密码。</source>
        <translation>The team passphrase has not been entered yet: shared passwords cannot be saved.</translation>
    </message>
    <message>
        <source>团队的修改没有写入日志文件：
%1</source>
        <translation>The team change was not written to the journal file:
%1</translation>
    </message>
    <message>
        <source>其他人刚刚修改了正在编辑的项目；保存时会显示双方的版本，由您选择。</source>
        <translation>Someone else has just changed the item being edited; saving will show both versions for you to choose.</translation>
    </message>
    <message>
        <source>各人自己的密码</source>
        <translation>each user&apos;s own password</translation>
    </message>
    <message>
        <source>未设置</source>
        <translation>not set</translation>
    </message>
    <message>
        <source>已设置</source>
        <translation>set</translation>
    </message>
    <message>
        <source>已更改</source>
        <translation>changed</translation>
    </message>
    <message>
        <source>（已删除）</source>
        <translation>(deleted)</translation>
    </message>
    <message>
        <source>（删除）</source>
        <translation>(delete)</translation>
    </message>
    <message>
        <source>团队服务器拒绝了对“%1”的修改：
%2

可以放弃这项修改后重新编辑，或在问题解决后重新发送。</source>
        <translation>The team server refused the change to &quot;%1&quot;:
%2

You can drop this change and edit again, or send it again once the problem is solved.</translation>
    </message>
    <message>
        <source>您删除了“%1”，但 %2 同时修改了它。</source>
        <translation>You deleted &quot;%1&quot;, but %2 changed it at the same time.</translation>
    </message>
    <message>
        <source>您修改了“%1”，但它已被其他人删除。</source>
        <translation>You changed &quot;%1&quot;, but someone else has deleted it.</translation>
    </message>
    <message>
        <source>您和 %2 同时修改了“%1”。</source>
        <translation>You and %2 changed &quot;%1&quot; at the same time.</translation>
    </message>
    <message>
        <source>团队服务器上的口令参数已损坏，共享的密码无法解开。</source>
        <translation>The passphrase parameters on the team server are damaged: the shared passwords cannot be opened.</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>：</source>
        <translation>: </translation>
    </message>
    <message>
        <source>保存失败，修改没有写入文件：
%1</source>
        <translation>Saving failed, the change was not written to the file:
%1</translation>
    </message>
    <message>
        <source>确定把选中的 %1 项复制到团队中共享吗？</source>
        <translation>Copy the %1 selected items into the team to share them?</translation>
    </message>
    <message>
        <source>同时共享密码吗？
选“否”则每个人在本机保存自己的密码。</source>
        <translation>Share the passwords too?
Choose &quot;No&quot; and everyone keeps their own password on their computer.</translation>
    </message>
    <message>
        <source>团队</source>
        <translation>Team</translation>
    </message>
    <message>
        <source>地址已更改，共享密码需重新输入</source>
        <translation>the address changed: the shared password must be entered again</translation>
    </message>
    <message>
        <source>本次运行以只读方式打开数据库，不会保存任何修改。</source>
        <translation>This run opens the database read-only and saves no change.</translation>
    </message>
</context>
<context>
    <name>TMsgTools</name>
    <message>
        <source>确认</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
</context>
<context>
    <name>TRdpControl</name>
    <message>
        <source>远程计算机 %1 的证书已更改!
这可能是有人在冒充该计算机。

原指纹 (SHA-256):
%2

新指纹 (SHA-256):
%3

证书主题: %4
颁发者: %5

是否信任新证书?</source>
        <translation>The certificate of the remote computer %1 has changed!
Someone may be impersonating that computer.

Old fingerprint (SHA-256):
%2

New fingerprint (SHA-256):
%3

Certificate subject: %4
Issuer: %5

Trust the new certificate?</translation>
    </message>
    <message>
        <source>无法验证远程计算机 %1 的身份。%2

证书主题: %3
颁发者: %4

指纹 (SHA-256):
%5

是否信任此证书?</source>
        <translation>The identity of the remote computer %1 cannot be verified.%2

Certificate subject: %3
Issuer: %4

Fingerprint (SHA-256):
%5

Trust this certificate?</translation>
    </message>
    <message>
        <source>
证书上的名称与此计算机不符。</source>
        <translation>
The name on the certificate does not match this computer.</translation>
    </message>
    <message>
        <source>证书 - </source>
        <translation>Certificate - </translation>
    </message>
    <message>
        <source>仅本次接受</source>
        <translation>Accept once</translation>
    </message>
    <message>
        <source>总是接受</source>
        <translation>Always accept</translation>
    </message>
    <message>
        <source>拒绝</source>
        <translation>Refuse</translation>
    </message>
    <message>
        <source>此服务器不支持调整分辨率，已改为缩放显示</source>
        <translation>This server cannot change its resolution; the desktop is scaled instead</translation>
    </message>
    <message>
        <source>正在重新连接… (%1/%2)</source>
        <translation>Reconnecting… (%1/%2)</translation>
    </message>
    <message>
        <source>这是 RD 网关 %1 的证书。

</source>
        <translation>This is the certificate of the RD Gateway %1.

</translation>
    </message>
</context>
<context>
    <name>TRouteEdit</name>
    <message>
        <source>使用上级设置</source>
        <translation>Use the parent&apos;s settings</translation>
    </message>
    <message>
        <source>RD 网关</source>
        <translation>RD Gateway</translation>
    </message>
    <message>
        <source>自动</source>
        <translation>Automatic</translation>
    </message>
    <message>
        <source>始终使用</source>
        <translation>Always</translation>
    </message>
    <message>
        <source>本地地址不经网关</source>
        <translation>Bypass the gateway for local addresses</translation>
    </message>
    <message>
        <source>直连失败时使用</source>
        <translation>When a direct connection fails</translation>
    </message>
    <message>
        <source>与服务器相同</source>
        <translation>Same as the server</translation>
    </message>
    <message>
        <source>使用以下账户</source>
        <translation>Use this account</translation>
    </message>
    <message>
        <source>连接时询问</source>
        <translation>Ask when connecting</translation>
    </message>
    <message>
        <source>网关主机</source>
        <translation>Gateway host</translation>
    </message>
    <message>
        <source>端口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>传输方式</source>
        <translation>Transport</translation>
    </message>
    <message>
        <source>使用网关</source>
        <translation>Use the gateway</translation>
    </message>
    <message>
        <source>网关凭据</source>
        <translation>Gateway credentials</translation>
    </message>
    <message>
        <source>用户名</source>
        <translation>User name</translation>
    </message>
    <message>
        <source>域</source>
        <translation>Domain</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>SSH 跳板机</source>
        <translation>SSH jump host</translation>
    </message>
    <message>
        <source>默认</source>
        <translation>Default</translation>
    </message>
    <message>
        <source>跳板主机</source>
        <translation>Jump host</translation>
    </message>
    <message>
        <source>经由</source>
        <translation>Via</translation>
    </message>
    <message>
        <source>代理</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>不使用</source>
        <translation>None</translation>
    </message>
    <message>
        <source>类型</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>代理主机</source>
        <translation>Proxy host</translation>
    </message>
    <message>
        <source>来自“%1”</source>
        <translation>from &quot;%1&quot;</translation>
    </message>
    <message>
        <source>上级未设置，直接连接</source>
        <translation>not set above: direct connection</translation>
    </message>
</context>
<context>
    <name>TTeamKeyring</name>
    <message>
        <source>团队口令保存在系统钥匙环中，本机只需输入一次。</source>
        <translation>The team passphrase is kept in the system keyring: it is entered once on this computer.</translation>
    </message>
    <message>
        <source>没有运行的系统钥匙环：每次启动时询问团队口令。</source>
        <translation>No system keyring is running: the team passphrase is asked at every start.</translation>
    </message>
    <message>
        <source>团队口令</source>
        <translation>Team passphrase</translation>
    </message>
    <message>
        <source>团队口令不正确，请重新输入：</source>
        <translation>Wrong team passphrase, please enter it again:</translation>
    </message>
    <message>
        <source>请输入团队口令（用于解开共享的密码）：</source>
        <translation>Enter the team passphrase (it opens the shared passwords):</translation>
    </message>
</context>
<context>
    <name>TfrmApply</name>
    <message>
        <source>选择用户</source>
        <translation>Choose an ID card</translation>
    </message>
    <message>
        <source>应用到文件夹</source>
        <translation>Apply to the folder</translation>
    </message>
</context>
<context>
    <name>TfrmCard</name>
    <message>
        <source>新建用户</source>
        <translation>New ID card</translation>
    </message>
    <message>
        <source>用户信息</source>
        <translation>ID card</translation>
    </message>
    <message>
        <source>用户名</source>
        <translation>User name</translation>
    </message>
    <message>
        <source>备   注</source>
        <translation>Comment</translation>
    </message>
    <message>
        <source>登录服务器信息</source>
        <translation>Server login</translation>
    </message>
    <message>
        <source>登录名</source>
        <translation>Login name</translation>
    </message>
    <message>
        <source>密   码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>*批量给多个服务器添加同一用户名和密码</source>
        <translation>*Gives many servers the same user name and password at once</translation>
    </message>
    <message>
        <source>修改</source>
        <translation>Edit ID card</translation>
    </message>
    <message>
        <source>请输入用户名</source>
        <translation>Please enter a user name</translation>
    </message>
    <message>
        <source>密码只能包含西文字符</source>
        <translation>A password may contain Western characters only</translation>
    </message>
</context>
<context>
    <name>TfrmClient</name>
    <message>
        <source>远程桌面随窗口调整大小</source>
        <translation>Resize the remote desktop with the window</translation>
    </message>
    <message>
        <source>重新连接</source>
        <translation>Reconnect</translation>
    </message>
    <message>
        <source>未知错误 请检查设置</source>
        <translation>Unknown error, please check the settings</translation>
    </message>
    <message>
        <source>失败,请检查设置</source>
        <translation>failed, please check the settings</translation>
    </message>
    <message>
        <source>无响应 (10 秒内没有完成连接)</source>
        <translation>No answer (the connection did not complete within 10 seconds)</translation>
    </message>
    <message>
        <source>正在连接.....</source>
        <translation>Connecting.....</translation>
    </message>
</context>
<context>
    <name>TfrmConflict</name>
    <message>
        <source>修改冲突</source>
        <translation>Conflicting changes</translation>
    </message>
    <message>
        <source>项目</source>
        <translation>Item</translation>
    </message>
    <message>
        <source>他们的</source>
        <translation>Theirs</translation>
    </message>
    <message>
        <source>我的</source>
        <translation>Mine</translation>
    </message>
    <message>
        <source>保留我的</source>
        <translation>Keep mine</translation>
    </message>
    <message>
        <source>采用他们的</source>
        <translation>Take theirs</translation>
    </message>
    <message>
        <source>重新发送</source>
        <translation>Send again</translation>
    </message>
    <message>
        <source>放弃我的修改</source>
        <translation>Drop my change</translation>
    </message>
</context>
<context>
    <name>TfrmEdit</name>
    <message>
        <source>连接名称</source>
        <translation>Connection name</translation>
    </message>
    <message>
        <source>备      注</source>
        <translation>Comment</translation>
    </message>
    <message>
        <source>登录设置</source>
        <translation>Login</translation>
    </message>
    <message>
        <source>域名/IP</source>
        <translation>Host name/IP</translation>
    </message>
    <message>
        <source>用 户 名</source>
        <translation>User name</translation>
    </message>
    <message>
        <source>域</source>
        <translation>Domain</translation>
    </message>
    <message>
        <source>密     码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>端     口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>分辨率设置</source>
        <translation>Resolution</translation>
    </message>
    <message>
        <source>全屏</source>
        <translation>Full screen</translation>
    </message>
    <message>
        <source>选择尺寸</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>颜色设置</source>
        <translation>Colours</translation>
    </message>
    <message>
        <source>*远程服务器有可能覆盖此项设置</source>
        <translation>*The remote server may override this setting</translation>
    </message>
    <message>
        <source>常规设置</source>
        <translation>General</translation>
    </message>
    <message>
        <source>显示设置</source>
        <translation>Display</translation>
    </message>
    <message>
        <source>连接设置</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>服务器空,请添加</source>
        <translation>The server is empty, please enter one</translation>
    </message>
    <message>
        <source>密码只能包含西文字符</source>
        <translation>A password may contain Western characters only</translation>
    </message>
    <message>
        <source>添加新服务器</source>
        <translation>Add a new server</translation>
    </message>
    <message>
        <source>修改</source>
        <translation>Edit server</translation>
    </message>
</context>
<context>
    <name>TfrmGrpName</name>
    <message>
        <source>新建组</source>
        <translation>New folder</translation>
    </message>
    <message>
        <source>组  名</source>
        <translation>Folder name</translation>
    </message>
    <message>
        <source>连接设置</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>修改</source>
        <translation>Edit folder</translation>
    </message>
</context>
<context>
    <name>TfrmImport</name>
    <message>
        <source>批量导入文本形式的服务器信息</source>
        <translation>Bulk import of servers from text</translation>
    </message>
    <message>
        <source>加载服务器文件</source>
        <translation>Load a server file</translation>
    </message>
    <message>
        <source>*可导入.txt文本也可一行一行输入.请严格按照IP,用户名,密码,端口次序一个个添加. </source>
        <translation>*Import a .txt file or type line by line. Keep strictly to the order IP, user name, password, port. </translation>
    </message>
    <message>
        <source>如: 192.168.1.101,admin,123,3389</source>
        <translation>e.g.: 192.168.1.101,admin,123,3389</translation>
    </message>
    <message>
        <source>如: </source>
        <translation>e.g.: </translation>
    </message>
    <message>
        <source>导入</source>
        <translation>Import</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>TfrmImportFrom</name>
    <message>
        <source>从其他程序导入</source>
        <translation>Import from other programs</translation>
    </message>
    <message>
        <source>%1: %2 台服务器, %3 台已存在, %4 个用户</source>
        <translation>%1: %2 servers, %3 already present, %4 ID cards</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>已存在</source>
        <translation>present</translation>
    </message>
    <message>
        <source>无密码</source>
        <translation>no password</translation>
    </message>
    <message>
        <source>已导入 %1 个组, %2 台服务器, %3 个用户
(%4 个已存在, %5 台没有密码, %6 个不是 RDP 已跳过)</source>
        <translation>Imported %1 folders, %2 servers, %3 ID cards
(%4 already present, %5 without password, %6 not RDP and skipped)</translation>
    </message>
</context>
<context>
    <name>TfrmLogin</name>
    <message>
        <source>登录 - </source>
        <translation>Log in - </translation>
    </message>
    <message>
        <source>服务器拒绝了登录, 请重新输入用户名和密码。</source>
        <translation>The server refused the login, please enter the user name and password again.</translation>
    </message>
    <message>
        <source>请输入登录此服务器的用户名和密码。</source>
        <translation>Enter the user name and password for this server.</translation>
    </message>
    <message>
        <source>用 户 名</source>
        <translation>User name</translation>
    </message>
    <message>
        <source>域</source>
        <translation>Domain</translation>
    </message>
    <message>
        <source>密     码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>保存到此服务器</source>
        <translation>Save for this server</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>TfrmMain</name>
    <message>
        <source>新组</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>新服</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>新用户</source>
        <translation>ID card</translation>
    </message>
    <message>
        <source>网页</source>
        <translation>Web</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>平铺</source>
        <translation>Tile</translation>
    </message>
    <message>
        <source>备份服务器连接信息</source>
        <translation>Back up the connections</translation>
    </message>
    <message>
        <source>恢复服务器连接信息</source>
        <translation>Restore the connections</translation>
    </message>
    <message>
        <source>导入服务器连接信息</source>
        <translation>Import connections</translation>
    </message>
    <message>
        <source>批量导入文本形式的服务器信息</source>
        <translation>Bulk import of servers from text</translation>
    </message>
    <message>
        <source>从其他程序导入…</source>
        <translation>Import from other programs…</translation>
    </message>
    <message>
        <source>导出为 RDP 文件…</source>
        <translation>Export as RDP file…</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>查找</source>
        <translation>Find</translation>
    </message>
    <message>
        <source>修改</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>重命名</source>
        <translation>Rename</translation>
    </message>
    <message>
        <source>应用用户到服务器</source>
        <translation>Apply ID card to servers</translation>
    </message>
    <message>
        <source>(&amp;C)连接</source>
        <translation>&amp;Connect</translation>
    </message>
    <message>
        <source>连接(悬浮窗口)</source>
        <translation>Connect (floating window)</translation>
    </message>
    <message>
        <source>连接所有</source>
        <translation>Connect all</translation>
    </message>
    <message>
        <source>批量连接并排序</source>
        <translation>Connect all, sorted</translation>
    </message>
    <message>
        <source>批量检查服务器是否在线</source>
        <translation>Check which servers are online</translation>
    </message>
    <message>
        <source>请输入服务器名</source>
        <translation>Enter a server name</translation>
    </message>
    <message>
        <source>无法写入数据文件夹 %1：
%2

本次运行以只读方式打开数据库，不会保存任何修改。</source>
        <translation>Cannot write the data folder %1:
%2

This run opens the database read-only and saves no change.</translation>
    </message>
    <message>
        <source>设置文件 %1 有误：
%2

有误的设置项改用默认值。</source>
        <translation>The settings file %1 has an error:
%2

The faulty settings use their defaults.</translation>
    </message>
    <message>
        <source>无法读取数据库文件 %1：
%2

本次运行不会保存任何修改，原文件保持原样，以便修复。</source>
        <translation>Cannot read the database file %1:
%2

This run saves no change; the file stays as it is, so that it can be repaired.</translation>
    </message>
    <message>
        <source>数据库还在读取中，请稍候再试。</source>
        <translation>The database is still being read, please try again in a moment.</translation>
    </message>
    <message>
        <source>数据库文件无法读取，不能修改。</source>
        <translation>The database file could not be read: it cannot be changed.</translation>
    </message>
    <message>
        <source>数据库文件夹不可写，不能修改。</source>
        <translation>The database folder cannot be written: nothing can be changed.</translation>
    </message>
    <message>
        <source>保存失败，修改没有写入文件：
%1</source>
        <translation>Saving failed, the change was not written to the file:
%1</translation>
    </message>
    <message>
        <source>已有打开的窗口,确定退出?</source>
        <translation>Windows are still open. Exit anyway?</translation>
    </message>
    <message>
        <source>数据库文件无法读取，不能备份。</source>
        <translation>The database file could not be read: it cannot be backed up.</translation>
    </message>
    <message>
        <source>无法创建备份文件夹 %1</source>
        <translation>Cannot create the backup folder %1</translation>
    </message>
    <message>
        <source>备份失败：
%1</source>
        <translation>Backup failed:
%1</translation>
    </message>
    <message>
        <source>恢复失败，数据库文件没有改动：
%1</source>
        <translation>Restore failed, the database file is unchanged:
%1</translation>
    </message>
    <message>
        <source>恢复成功，亲，请重启下本程序看看效果</source>
        <translation>Restored. Please restart the program to see the result</translation>
    </message>
    <message>
        <source>导入数据会覆盖原有数据,请备份先,亲.</source>
        <translation>Importing overwrites the current data. Please make a backup first.</translation>
    </message>
    <message>
        <source>导入成功，请重启本程序看看效果。Import Succeed,Please Restart the program</source>
        <translation>Import succeeded. Please restart the program.</translation>
    </message>
    <message>
        <source>调用失败,似乎数据有问题.</source>
        <translation>The call failed, the data seems to be wrong.</translation>
    </message>
    <message>
        <source>从其他程序导入</source>
        <translation>Import from other programs</translation>
    </message>
    <message>
        <source>%1 的主密码:</source>
        <translation>Master password of %1:</translation>
    </message>
    <message>
        <source>主密码不正确，没有导入任何内容。
%1</source>
        <translation>Wrong master password, nothing was imported.
%1</translation>
    </message>
    <message>
        <source>无法导入 %1：
%2</source>
        <translation>Cannot import %1:
%2</translation>
    </message>
    <message>
        <source>无法写入 %1：
%2</source>
        <translation>Cannot write %1:
%2</translation>
    </message>
    <message>
        <source>无法打开 %1：
%2</source>
        <translation>Cannot open %1:
%2</translation>
    </message>
    <message>
        <source>保存到服务器列表</source>
        <translation>Save to the server list</translation>
    </message>
    <message>
        <source>服务器空,请添加</source>
        <translation>The server is empty, please enter one</translation>
    </message>
    <message>
        <source>不能将自己移动到自己的子结点下面.</source>
        <translation>A node cannot be moved below itself.</translation>
    </message>
    <message>
        <source>正在显示导入的服务器...</source>
        <translation>Showing the imported servers...</translation>
    </message>
    <message>
        <source>确定删除?</source>
        <translation>Delete?</translation>
    </message>
    <message>
        <source>无法删除，请先删除服务器</source>
        <translation>Cannot delete: delete its servers first</translation>
    </message>
    <message>
        <source>亲，您要删除组?</source>
        <translation>Delete the folder?</translation>
    </message>
    <message>
        <source>亲，id卡很方便的哦，可以一个用户名和密码应用到好多好多服务器，确定删除?</source>
        <translation>An ID card applies one user name and password to many servers. Delete it?</translation>
    </message>
    <message>
        <source>正在添加服务器...</source>
        <translation>Adding servers...</translation>
    </message>
    <message>
        <source>正在读取 %1 ...</source>
        <translation>Reading %1 ...</translation>
    </message>
</context>
<context>
    <name>TfrmParam</name>
    <message>
        <source>参数设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>强制连接: admin方式</source>
        <translation>Force connection: admin mode</translation>
    </message>
    <message>
        <source>强制连接: console方式</source>
        <translation>Force connection: console mode</translation>
    </message>
    <message>
        <source>远程桌面随窗口调整大小</source>
        <translation>Resize the remote desktop with the window</translation>
    </message>
    <message>
        <source>断线后自动重新连接次数</source>
        <translation>Reconnection attempts after a drop</translation>
    </message>
    <message>
        <source>在此计算机上播放</source>
        <translation>Play on this computer</translation>
    </message>
    <message>
        <source>保留在远程计算机上</source>
        <translation>Leave on the remote computer</translation>
    </message>
    <message>
        <source>不播放</source>
        <translation>Do not play</translation>
    </message>
    <message>
        <source>远程音频</source>
        <translation>Remote audio</translation>
    </message>
    <message>
        <source>次</source>
        <translation>times</translation>
    </message>
    <message>
        <source>分辨率设置</source>
        <translation>Resolution</translation>
    </message>
    <message>
        <source>全屏</source>
        <translation>Full screen</translation>
    </message>
    <message>
        <source>选择尺寸</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>全屏设置</source>
        <translation>Full screen</translation>
    </message>
    <message>
        <source>带框全屏</source>
        <translation>Full screen with frame</translation>
    </message>
    <message>
        <source>不带框全屏</source>
        <translation>Full screen without frame</translation>
    </message>
    <message>
        <source>本地磁盘</source>
        <translation>Local disks</translation>
    </message>
    <message>
        <source>打印机</source>
        <translation>Printers</translation>
    </message>
    <message>
        <source>端口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>智能卡</source>
        <translation>Smart cards</translation>
    </message>
    <message>
        <source>勾选以自动连接到本地设备</source>
        <translation>Check to connect the local devices automatically</translation>
    </message>
    <message>
        <source>加密保存数据</source>
        <translation>Save the data enciphered</translation>
    </message>
    <message>
        <source>允许无加密登录</source>
        <translation>Allow login without encryption</translation>
    </message>
    <message>
        <source>邮件服务器不支持加密时，仍以明文发送用户名和密码</source>
        <translation>Sends the user name and password in plain text when the mail server offers no encryption</translation>
    </message>
    <message>
        <source>接收邮件地址</source>
        <translation>Alert mail address</translation>
    </message>
    <message>
        <source>循环时间</source>
        <translation>Loop time</translation>
    </message>
    <message>
        <source>分</source>
        <translation>min</translation>
    </message>
    <message>
        <source>重试次数</source>
        <translation>Retries</translation>
    </message>
    <message>
        <source>发信服务器</source>
        <translation>Mail server</translation>
    </message>
    <message>
        <source>用户名</source>
        <translation>User name</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>发件人地址</source>
        <translation>Sender address</translation>
    </message>
    <message>
        <source>连接</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>本地设备</source>
        <translation>Local devices</translation>
    </message>
    <message>
        <source>加密</source>
        <translation>Encryption</translation>
    </message>
    <message>
        <source>PostgreSQL 连接字符串；留空则不使用团队共享</source>
        <translation>PostgreSQL connection string; empty: no team sharing</translation>
    </message>
    <message>
        <source>团队服务器</source>
        <translation>Team server</translation>
    </message>
    <message>
        <source>启动时打开的两个网页所在的地址；留空则用程序自带的起始页</source>
        <translation>The address of the two web pages opened at start; empty: the built-in start pages</translation>
    </message>
    <message>
        <source>起始页地址</source>
        <translation>Start page host</translation>
    </message>
    <message>
        <source>跟随系统</source>
        <translation>Follow the system</translation>
    </message>
    <message>
        <source>中文</source>
        <translation>Chinese</translation>
    </message>
    <message>
        <source>界面语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>下次启动时生效</source>
        <translation>Takes effect at the next start</translation>
    </message>
    <message>
        <source>全局参数设置</source>
        <translation>Global settings</translation>
    </message>
    <message>
        <source>密码只能包含西文字符</source>
        <translation>A password may contain Western characters only</translation>
    </message>
</context>
<context>
    <name>TfrmPing</name>
    <message>
        <source>检查服务器是否在线</source>
        <translation>Check which servers are online</translation>
    </message>
    <message>
        <source>检测方式: </source>
        <translation>Probe: </translation>
    </message>
    <message>
        <source>经网关/跳板</source>
        <translation>Via gateway/jump host</translation>
    </message>
</context>
<context>
    <name>TfrmWeb</name>
    <message>
        <source>后退</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>前进</source>
        <translation>Forward</translation>
    </message>
    <message>
        <source>刷新</source>
        <translation>Reload</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>请输入网址</source>
        <translation>Enter an address</translation>
    </message>
    <message>
        <source>转到</source>
        <translation>Go</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>另一个程序实例正在使用此数据库：
%1

%2

请先关闭那个实例。</source>
        <translation>Another instance of the program is using this database:
%1

%2

Please close that instance first.</translation>
    </message>
</context>
<context>
    <name>uAlertMail</name>
    <message>
        <source>远程服务器无法连接</source>
        <translation>Remote server unreachable</translation>
    </message>
    <message>
        <source>远程服务器</source>
        <translation>Remote server </translation>
    </message>
    <message>
        <source>无法连接,请检查一下</source>
        <translation> cannot be reached, please check it</translation>
    </message>
    <message>
        <source>警报邮件没有发出：邮件服务器 %1 不支持加密连接(STARTTLS)，为保护密码没有登录。请改用加密端口 %2，或在设置的 Ping 页勾选&quot;允许无加密登录&quot;。</source>
        <translation>The alert mail was not sent: the mail server %1 offers no encrypted connection (STARTTLS), so the password was not sent. Use the encrypted port %2, or check &quot;Allow login without encryption&quot; on the Ping page of the settings.</translation>
    </message>
</context>
<context>
    <name>uFormTools</name>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>uRdpConst</name>
    <message>
        <source>256 色</source>
        <translation>256 colours</translation>
    </message>
    <message>
        <source>高彩色 (15 bit)</source>
        <translation>High colour (15 bit)</translation>
    </message>
    <message>
        <source>高彩色 (16 bit)</source>
        <translation>High colour (16 bit)</translation>
    </message>
    <message>
        <source>真彩 (24 bit)</source>
        <translation>True colour (24 bit)</translation>
    </message>
    <message>
        <source>最高色彩 (32 bit)</source>
        <translation>Highest quality (32 bit)</translation>
    </message>
    <message>
        <source>自定义尺寸</source>
        <translation>Custom size</translation>
    </message>
    <message>
        <source>使用全局设置</source>
        <translation>Use the global settings</translation>
    </message>
</context>
<context>
    <name>uRdpDevices</name>
    <message>
        <source>打印机重定向不可用: 本机没有运行打印服务 (CUPS)。</source>
        <translation>Printer redirection unavailable: no print service (CUPS) runs on this computer.</translation>
    </message>
    <message>
        <source>智能卡重定向不可用: 本机缺少智能卡库 (libpcsclite)。</source>
        <translation>Smart card redirection unavailable: the smart card library (libpcsclite) is missing on this computer.</translation>
    </message>
    <message>
        <source>智能卡重定向不可用: 本机没有运行智能卡服务 (pcscd)。</source>
        <translation>Smart card redirection unavailable: no smart card service (pcscd) runs on this computer.</translation>
    </message>
    <message>
        <source>串口重定向不可用: 本机没有串口。</source>
        <translation>Serial port redirection unavailable: this computer has no serial port.</translation>
    </message>
</context>
<context>
    <name>uRdpRules</name>
    <message>
        <source>已断开连接.</source>
        <translation>Disconnected.</translation>
    </message>
    <message>
        <source>服务器结束了会话</source>
        <translation>The server ended the session</translation>
    </message>
    <message>
        <source>原因: 登录被拒绝, 用户名、域或密码不正确。</source>
        <translation>Reason: login refused, the user name, domain or password is wrong.</translation>
    </message>
    <message>
        <source>原因: 服务器拒绝了连接 (该端口上没有远程桌面服务)。</source>
        <translation>Reason: the server refused the connection (no remote desktop service on that port).</translation>
    </message>
    <message>
        <source>原因: 找不到该主机名。</source>
        <translation>Reason: the host name was not found.</translation>
    </message>
    <message>
        <source>原因: 无法访问该主机 (网络不可达)。</source>
        <translation>Reason: the host cannot be reached (network unreachable).</translation>
    </message>
    <message>
        <source>原因: 服务器没有响应 (连接超时)。</source>
        <translation>Reason: the server did not answer (connection timed out).</translation>
    </message>
    <message>
        <source>原因: 服务器的证书未被接受。</source>
        <translation>Reason: the server&apos;s certificate was not accepted.</translation>
    </message>
    <message>
        <source>原因: TLS 或安全协商失败。</source>
        <translation>Reason: TLS or security negotiation failed.</translation>
    </message>
    <message>
        <source>原因: 服务器关闭了会话。</source>
        <translation>Reason: the server closed the session.</translation>
    </message>
    <message>
        <source>原因: 网络连接已断开, 重新连接未成功。</source>
        <translation>Reason: the network connection dropped and reconnecting failed.</translation>
    </message>
    <message>
        <source>原因: 无法连接到服务器。</source>
        <translation>Reason: cannot connect to the server.</translation>
    </message>
</context>
<context>
    <name>uTeamDoc</name>
    <message>
        <source>“%1”的键不是本程序的键，不能共享。</source>
        <translation>The key of &quot;%1&quot; is not one of this program&apos;s keys: it cannot be shared.</translation>
    </message>
    <message>
        <source>“%1”的内容超过 %2 KB，不能共享。</source>
        <translation>The content of &quot;%1&quot; exceeds %2 KB: it cannot be shared.</translation>
    </message>
    <message>
        <source>“%1”的内容不是有效的数据，不能共享。</source>
        <translation>The content of &quot;%1&quot; is not valid data: it cannot be shared.</translation>
    </message>
    <message>
        <source>“%1”的内容含有空字符 (U+0000)，团队服务器不能保存。</source>
        <translation>The content of &quot;%1&quot; holds a null character (U+0000): the team server cannot keep it.</translation>
    </message>
</context>
<context>
    <name>uTeamKey</name>
    <message>
        <source>团队口令不正确</source>
        <translation>Wrong team passphrase</translation>
    </message>
</context>
<context>
    <name>uTeamSync</name>
    <message>
        <source>团队的日志文件有 %1 字节损坏，已跳过，其余的修改都在。损坏的内容保存在 %2。</source>
        <translation>%1 bytes of the team journal file were damaged and skipped; all other changes are kept. The damaged content is saved in %2.</translation>
    </message>
    <message>
        <source>本机的团队副本来自另一个团队</source>
        <translation>The team copy on this computer comes from another team</translation>
    </message>
    <message>
        <source>团队服务器的数据比本机的副本旧（服务器版本 %1，本机副本版本 %2），服务器可能从较早的备份恢复过</source>
        <translation>The team server holds older data than the copy on this computer (server version %1, local copy version %2); the server may have been restored from an earlier backup</translation>
    </message>
    <message>
        <source>：已从服务器重新读取全部共享项目。</source>
        <translation>: every shared item has been read again from the server.</translation>
    </message>
    <message>
        <source>本次运行以只读方式打开数据库，不会保存任何修改。</source>
        <translation>This run opens the database read-only and saves no change.</translation>
    </message>
</context>
<context>
    <name>uTreeRules</name>
    <message>
        <source>服务器</source>
        <translation>Servers</translation>
    </message>
    <message>
        <source>用户</source>
        <translation>ID cards</translation>
    </message>
</context>
</TS>
